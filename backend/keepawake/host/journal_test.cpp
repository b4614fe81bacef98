#include "keepawake/host/journal.h"

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/atomicfile/atomicfile.h"
#include "keepawake/host/host_test_support.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::host {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

engine::Lease ValidLease() {
  engine::Lease l;
  l.ID = "0123456789abcdef0123456789abcdef";
  l.Peer = engine::Peer{501, 4242, 1700000000123456, true};
  l.Boot = "3f1c2b9e-boot";
  l.Started = 1700000000;
  l.Deadline = l.Started + 3600;
  l.Config = Config{3600, 20, 10, std::vector<std::string>{"org.example.app"}, true, "Cafe <&>"};
  l.SleepClaim = true;
  Process p;
  p.PID = 4300;
  p.Parent = 4242;
  p.UID = 501;
  p.Start = 1700000000200000;
  p.Bundle = "org.example.app";
  p.Name = "App";
  p.Executable = "/opt/app/bin/app";
  p.Stopped = true;
  p.PauseApps = {"org.example.app"};
  l.Frozen = {p};
  return l;
}

std::string Record(const engine::Lease& l, int version = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"lease\":" + ToJson(l) + "}";
}

// A state directory "state" inside a private temporary root.
class JournalTest : public ::testing::Test {
 protected:
  std::string state() const { return root_ / "state"; }
  std::string file() const { return root_ / "state/lease.json"; }
  std::unique_ptr<DiskJournal> Open() {
    base::Result<std::unique_ptr<DiskJournal>> j = OpenJournal(state());
    if (!j.ok()) ADD_FAILURE() << j.error().message();
    return j.ok() ? std::move(j).value() : nullptr;
  }

  TempDir root_;
};

TEST_F(JournalTest, FreshDirectoryIsCreatedPrivateAndEmpty) {
  auto j = Open();
  ASSERT_TRUE(j);
  struct stat st {};
  ASSERT_EQ(::lstat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(j->path(), file());
  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(*got);
}

TEST_F(JournalTest, LeaseRoundTripsThroughSaveAndLoad) {
  auto j = Open();
  ASSERT_TRUE(j);
  engine::Lease lease = ValidLease();
  ASSERT_TRUE(j->Save(lease).ok());
  std::string written = ReadFile(file());
  EXPECT_EQ(written, Record(lease));
  EXPECT_NE(written.find("Cafe \\u003c\\u0026\\u003e"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, lease);

  ASSERT_TRUE(j->Save(std::nullopt).ok());
  EXPECT_EQ(ReadFile(file()), R"({"version":1,"lease":null})");
  got = j->Load();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(state())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(JournalTest, ReaderAcceptsAnyValidRecord) {
  auto j = Open();
  ASSERT_TRUE(j);
  engine::Lease lease = ValidLease();
  lease.Deadline = lease.Started + kMaxLeaseSeconds;  // exactly seven days
  std::string text = "\n{ \"extra\": [1, 2], \"Lease\": " + ToJson(lease) + ", \"version\": 1 }\n";
  WriteFile(file(), text);
  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, lease);

  // Exactly the limit is read.
  std::string null_record = R"({"version":1,"lease":null})";
  WriteFile(file(), null_record + std::string(kMaxJournalBytes - null_record.size(), ' '));
  got = j->Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(*got);
}

// What a refused file looks like on disk, to show that it was left alone.
std::string Snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                  std::to_string(st.st_ino) + " ";
  if (S_ISLNK(st.st_mode)) return s + std::filesystem::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) return s + ReadFile(path);
  return s;
}

TEST_F(JournalTest, RefusesUntrustedOrInvalidFilesAndLeavesThemAlone) {
  auto j = Open();
  ASSERT_TRUE(j);
  const std::string other = root_ / "elsewhere.json";
  auto lease = [](const std::function<void(engine::Lease&)>& change) {
    engine::Lease l = ValidLease();
    change(l);
    return Record(l);
  };
  auto frozen = [&](const std::function<void(Process&)>& change) {
    return lease([&](engine::Lease& l) { change(l.Frozen[0]); });
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"mode 0644", [&] { WriteFile(file(), Record(ValidLease()), 0644); },
       "journal-file-untrusted"},
      {"mode 0400", [&] { WriteFile(file(), Record(ValidLease()), 0400); },
       "journal-file-untrusted"},
      {"symbolic link",
       [&] {
         WriteFile(other, Record(ValidLease()));
         ASSERT_EQ(::symlink(other.c_str(), file().c_str()), 0);
       },
       "journal-file-untrusted"},
      {"directory", [&] { ASSERT_EQ(::mkdir(file().c_str(), 0600), 0); }, "journal-file-untrusted"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "journal-file-untrusted"},
      {"owned by another user",
       [&] {
         WriteFile(file(), Record(ValidLease()));
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       },
       "journal-file-untrusted"},
      {"262145 bytes",
       [&] {
         std::string r = R"({"version":1,"lease":null})";
         WriteFile(file(), r + std::string(kMaxJournalBytes + 1 - r.size(), ' '));
       },
       "journal-too-large"},
      {"version 2 before the lease", [&] { WriteFile(file(), Record(engine::Lease{}, 2)); },
       "journal-version-unsupported"},
      {"no version", [&] { WriteFile(file(), R"({"lease":null})"); },
       "journal-version-unsupported"},
      {"seven days and a second",
       [&] {
         WriteFile(file(), lease([](engine::Lease& l) { l.Deadline = l.Started + kMaxLeaseSeconds + 1; }));
       },
       "journal-lease-invalid"},
      {"start equals deadline",
       [&] { WriteFile(file(), lease([](engine::Lease& l) { l.Deadline = l.Started; })); },
       "journal-lease-invalid"},
      {"31-byte id", [&] { WriteFile(file(), lease([](engine::Lease& l) { l.ID.pop_back(); })); },
       "journal-lease-invalid"},
      {"empty boot", [&] { WriteFile(file(), lease([](engine::Lease& l) { l.Boot.clear(); })); },
       "journal-lease-invalid"},
      {"peer pid 1", [&] { WriteFile(file(), lease([](engine::Lease& l) { l.Peer.PID = 1; })); },
       "journal-lease-invalid"},
      {"peer root", [&] { WriteFile(file(), lease([](engine::Lease& l) { l.Peer.UID = 0; })); },
       "journal-lease-invalid"},
      {"peer start 0", [&] { WriteFile(file(), lease([](engine::Lease& l) { l.Peer.Start = 0; })); },
       "journal-lease-invalid"},
      {"extreme times",
       [&] {
         WriteFile(file(), lease([](engine::Lease& l) {
                     l.Started = std::numeric_limits<std::int64_t>::min();
                     l.Deadline = 100;
                   }));
       },
       "journal-lease-invalid"},
      {"257 frozen",
       [&] {
         WriteFile(file(), lease([](engine::Lease& l) { l.Frozen.assign(engine::kMaxFrozen + 1, l.Frozen[0]); }));
       },
       "journal-lease-invalid"},
      {"invalid config", [&] { WriteFile(file(), lease([](engine::Lease& l) { l.Config.Seconds = 59; })); },
       "invalid-duration"},
      {"frozen of another user",
       [&] { WriteFile(file(), frozen([](Process& p) { p.UID = 502; })); },
       "journal-process-invalid"},
      {"frozen pid 1", [&] { WriteFile(file(), frozen([](Process& p) { p.PID = 1; })); },
       "journal-process-invalid"},
      {"frozen start 0", [&] { WriteFile(file(), frozen([](Process& p) { p.Start = 0; })); },
       "journal-process-invalid"},
      {"frozen protected",
       [&] { WriteFile(file(), frozen([](Process& p) { p.Bundle = "com.apple.Terminal"; })); },
       "journal-process-invalid"},
      {"malformed", [&] { WriteFile(file(), R"({"version":1,"lease":)"); },
       "decode journal: json: malformed text"},
      {"not an object", [&] { WriteFile(file(), "[1]"); },
       "decode journal: json: value is not an object"},
      {"wrong type", [&] { WriteFile(file(), R"({"version":1,"lease":{"id":7}})"); },
       "decode journal: json: field id: json: value is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file());
    std::filesystem::remove_all(other);
    c.setup();
    const std::string before = Snapshot(file()), before_other = Snapshot(other);
    base::Result<std::optional<engine::Lease>> got = j->Load();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(Snapshot(file()), before);
    EXPECT_EQ(Snapshot(other), before_other);
  }
}

TEST_F(JournalTest, OpenRefusesUntrustedDirectories) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> setup;
    const char* error;
  };
  const std::string real = root_ / "real";
  const std::vector<Case> cases = {
      {"empty", "", [] {}, "journal-path-not-absolute"},
      {"relative", "state", [] {}, "journal-path-not-absolute"},
      {"mode 0755", state(), [&] { ASSERT_EQ(::mkdir(state().c_str(), 0755), 0); },
       "journal-directory-untrusted"},
      {"mode 0710", state(),
       [&] {
         ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
         ASSERT_EQ(::chmod(state().c_str(), 0710), 0);
       },
       "journal-directory-untrusted"},
      {"another owner", state(),
       [&] {
         ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
         ASSERT_EQ(::chown(state().c_str(), 65534, 65534), 0);
       },
       "journal-directory-untrusted"},
      {"symbolic link to a private directory", state(),
       [&] {
         ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(real.c_str(), state().c_str()), 0);
       },
       "journal-directory-untrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state());
    std::filesystem::remove_all(real);
    c.setup();
    base::Result<std::unique_ptr<DiskJournal>> j = OpenJournal(c.path);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(), c.error);
  }
  // A regular file in the directory's place fails in the resolution step.
  WriteFile(state(), "");
  EXPECT_FALSE(OpenJournal(state()).ok());
}

// A named-user entry with no rights: the mode bits stay exactly private.
bool AddAclEntry(const std::string& path, bool dir) {
  acl_t acl = acl_from_text(dir ? "u::rwx,u:65534:---,g::---,m::---,o::---"
                                : "u::rw-,u:65534:---,g::---,m::---,o::---");
  if (!acl) return false;
  int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  return rc == 0;
}

TEST_F(JournalTest, RefusesAclEntries) {
  ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
  WriteFile(file(), Record(ValidLease()));
  if (!AddAclEntry(file(), false)) GTEST_SKIP() << "no ACL support here";
  auto j = Open();
  ASSERT_TRUE(j);
  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "journal-file-acl-untrusted");

  ASSERT_TRUE(AddAclEntry(state(), true));
  base::Result<std::unique_ptr<DiskJournal>> again = OpenJournal(state());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "journal-directory-acl-untrusted");
}

TEST_F(JournalTest, SaveRefusesSwappedDirectory) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Save(std::nullopt).ok());
  const std::string moved = root_ / "moved", other = root_ / "other";
  ASSERT_EQ(::rename(state().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), state().c_str()), 0);

  base::Error err = j->Save(ValidLease());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "journal-directory-changed");
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_EQ(ReadFile(moved + "/lease.json"), R"({"version":1,"lease":null})");

  // A real directory in its place is another directory all the same.
  ASSERT_EQ(::unlink(state().c_str()), 0);
  ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
  EXPECT_EQ(j->Save(ValidLease()).message(), "journal-directory-changed");
  EXPECT_TRUE(std::filesystem::is_empty(state()));
}

TEST_F(JournalTest, SaveRefusesTooLargeRecord) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Save(ValidLease()).ok());
  const std::string before = ReadFile(file());
  engine::Lease big = ValidLease();
  big.Reason = std::string(kMaxJournalBytes, 'x');
  base::Error err = j->Save(big);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "journal-too-large");
  EXPECT_FALSE(atomicfile::IsPublished(err));
  EXPECT_EQ(ReadFile(file()), before);
}

TEST_F(JournalTest, ClosedJournalRefusesWork) {
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->Close().ok());
  EXPECT_TRUE(j->Close().ok());
  EXPECT_EQ(j->Load().error().message(), "journal-closed");
  EXPECT_EQ(j->Save(std::nullopt).message(), "journal-closed");
}

}  // namespace
}  // namespace keepawake::host
