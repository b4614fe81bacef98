/*
 * Exercises the journal on a real file system, with a fresh temporary root for each test in which
 * OpenJournal creates or refuses the `state` directory. Round trips go through Save and Load,
 * while bad records are written straight to lease.json, so that Load alone has to catch them.
 * Table cases pair a setup with the exact error text expected. Refusals are also checked for
 * leaving the disk as it was. The cases that change an owner need the privilege to chown.
 */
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

// The baseline that the other tests alter. It must satisfy each rule of DecodeJournal, or a case
// that breaks one rule could be refused for another.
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
  // Has to equal the peer's uid above, or the record is refused with journal-process-invalid.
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

// Builds the exact text that Save should produce, key order and lack of spaces included, and also
// lets a test write a lease or version that the decoder refuses.
std::string Record(const engine::Lease& l, int version = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"lease\":" + ToJson(l) + "}";
}

// A state directory "state" inside a private temporary root.
class JournalTest : public ::testing::Test {
 protected:
  std::string State() const { return root_ / "state"; }
  std::string File() const { return root_ / "state/lease.json"; }
  // ASSERT macros need a function returning void, so a failure is recorded here and null returned.
  // Callers then stop with ASSERT_TRUE(j) before using the pointer.
  std::unique_ptr<DiskJournal> Open() {
    base::Result<std::unique_ptr<DiskJournal>> j = OpenJournal(State());
    if (!j.Ok()) ADD_FAILURE() << j.Error().Message();
    return j.Ok() ? std::move(j).Value() : nullptr;
  }

  // Created anew for each test, since GoogleTest builds one fixture object per test, and removed
  // with its contents when that object is destroyed.
  TempDir root_;
};

TEST_F(JournalTest, FreshDirectoryIsCreatedPrivateAndEmpty) {
  auto j = Open();
  ASSERT_TRUE(j);
  struct stat st {};
  ASSERT_EQ(::lstat(State().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, which the journal's own check
  // with 0777 leaves out.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Path() is canonical while File() is not resolved, so this holds only where the temporary root
  // is reached without symbolic links.
  EXPECT_EQ(j->Path(), File());
  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_FALSE(*got);
}

TEST_F(JournalTest, LeaseRoundTripsThroughSaveAndLoad) {
  auto j = Open();
  ASSERT_TRUE(j);
  engine::Lease lease = ValidLease();
  ASSERT_TRUE(j->Save(lease).Ok());
  std::string written = ReadFile(File());
  EXPECT_EQ(written, Record(lease));
  EXPECT_NE(written.find("Cafe \\u003c\\u0026\\u003e"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, lease);

  // Saving no lease does not delete the file; it replaces it with a record whose lease is null.
  ASSERT_TRUE(j->Save(std::nullopt).Ok());
  EXPECT_EQ(ReadFile(File()), R"({"version":1,"lease":null})");
  got = j->Load();
  ASSERT_TRUE(got.Ok());
  EXPECT_FALSE(*got);
  // No temporary file is left beside it.
  int entries = 0;
  // The iterator skips `.` and `..` but not other dot files, so a hidden leftover of either Save
  // would raise the count above 1.
  for (const auto& e : std::filesystem::directory_iterator(State())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

// Covers the tolerant side of the reader: text that Save would not write itself but that must
// still load.
TEST_F(JournalTest, ReaderAcceptsAnyValidRecord) {
  auto j = Open();
  ASSERT_TRUE(j);
  engine::Lease lease = ValidLease();
  lease.Deadline = lease.Started + kMaxLeaseSeconds;  // exactly seven days
  // Combines an unknown key, a key in another letter case, outer whitespace, and a version placed
  // after the lease. The last shows that the version is judged only once the whole object has been
  // read.
  std::string text = "\n{ \"extra\": [1, 2], \"Lease\": " + ToJson(lease) + ", \"version\": 1 }\n";
  WriteFile(File(), text);
  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, lease);

  // Exactly the limit is read.
  std::string null_record = R"({"version":1,"lease":null})";
  // The record is 26 bytes, so 262118 spaces bring the file to exactly 262144. Trailing whitespace
  // is valid JSON, which leaves the size as the only thing tested.
  WriteFile(File(), null_record + std::string(kMaxJournalBytes - null_record.size(), ' '));
  got = j->Load();
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_FALSE(*got);
}

// What a refused file looks like on disk, to show that it was left alone.
std::string Snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                  std::to_string(st.st_ino) + " ";
  if (S_ISLNK(st.st_mode)) return s + std::filesystem::read_symlink(path).string();
  // Only regular files are read. Opening a fifo with no writer would block the test, so for other
  // types the mode, owner and inode have to do.
  if (S_ISREG(st.st_mode)) return s + ReadFile(path);
  return s;
}

// Each case puts one unacceptable object at lease.json and expects Load to name the reason without
// altering, replacing or removing it.
TEST_F(JournalTest, RefusesUntrustedOrInvalidFilesAndLeavesThemAlone) {
  auto j = Open();
  ASSERT_TRUE(j);
  const std::string other = root_ / "elsewhere.json";
  // Returns the text of the valid record after one change, so the expected error can be traced to
  // that change.
  auto lease = [](const std::function<void(engine::Lease&)>& change) {
    engine::Lease l = ValidLease();
    change(l);
    return Record(l);
  };
  // The same for the lease's only frozen process; the lease around it stays valid, so decoding
  // gets as far as the process check.
  auto frozen = [&](const std::function<void(Process&)>& change) {
    return lease([&](engine::Lease& l) { change(l.Frozen[0]); });
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* error;
  };
  // The directory and the fifo are made with mode 0600, so it is their type, not their
  // permissions, that gets them refused.
  const std::vector<Case> cases = {
      {"mode 0644", [&] { WriteFile(File(), Record(ValidLease()), 0644); },
       "journal-file-untrusted"},
      {"mode 0400", [&] { WriteFile(File(), Record(ValidLease()), 0400); },
       "journal-file-untrusted"},
      {"symbolic link",
       [&] {
         // The target is a valid private record. The refusal is therefore due to the link itself,
         // and the second snapshot shows the target unharmed.
         WriteFile(other, Record(ValidLease()));
         ASSERT_EQ(::symlink(other.c_str(), File().c_str()), 0);
       },
       "journal-file-untrusted"},
      {"directory", [&] { ASSERT_EQ(::mkdir(File().c_str(), 0600), 0); }, "journal-file-untrusted"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0); }, "journal-file-untrusted"},
      {"owned by another user",
       [&] {
         WriteFile(File(), Record(ValidLease()));
         // Changing the owner needs privilege; without it this setup fails, not the journal.
         ASSERT_EQ(::chown(File().c_str(), 65534, 65534), 0);
       },
       "journal-file-untrusted"},
      {"262145 bytes",
       [&] {
         // One space more than the largest accepted file: 26 bytes and 262119 spaces make 262145.
         // The text is still valid JSON, so only its size can be at fault.
         std::string r = R"({"version":1,"lease":null})";
         WriteFile(File(), r + std::string(kMaxJournalBytes + 1 - r.size(), ' '));
       },
       "journal-too-large"},
      {"version 2 before the lease", [&] { WriteFile(File(), Record(engine::Lease{}, 2)); },
       "journal-version-unsupported"},
      {"no version", [&] { WriteFile(File(), R"({"lease":null})"); },
       "journal-version-unsupported"},
      {"seven days and a second",
       [&] {
         // A span of one second over the limit, the counterpart to the exact limit accepted in
         // ReaderAcceptsAnyValidRecord.
         WriteFile(File(),
                   lease([](engine::Lease& l) { l.Deadline = l.Started + kMaxLeaseSeconds + 1; }));
       },
       "journal-lease-invalid"},
      {"start equals deadline",
       [&] { WriteFile(File(), lease([](engine::Lease& l) { l.Deadline = l.Started; })); },
       "journal-lease-invalid"},
      {"31-byte id", [&] { WriteFile(File(), lease([](engine::Lease& l) { l.ID.pop_back(); })); },
       "journal-lease-invalid"},
      {"empty boot", [&] { WriteFile(File(), lease([](engine::Lease& l) { l.Boot.clear(); })); },
       "journal-lease-invalid"},
      {"peer pid 1", [&] { WriteFile(File(), lease([](engine::Lease& l) { l.Peer.PID = 1; })); },
       "journal-lease-invalid"},
      {"peer root", [&] { WriteFile(File(), lease([](engine::Lease& l) { l.Peer.UID = 0; })); },
       "journal-lease-invalid"},
      {"peer start 0",
       [&] { WriteFile(File(), lease([](engine::Lease& l) { l.Peer.Start = 0; })); },
       "journal-lease-invalid"},
      {"extreme times",
       [&] {
         WriteFile(File(), lease([](engine::Lease& l) {
                     // Started is still below Deadline, so the ordering rule passes and the
                     // refusal has to come from the span, which is too large for a signed 64-bit
                     // difference.
                     l.Started = std::numeric_limits<std::int64_t>::min();
                     l.Deadline = 100;
                   }));
       },
       "journal-lease-invalid"},
      {"257 frozen",
       [&] {
         WriteFile(File(), lease([](engine::Lease& l) {
                     l.Frozen.assign(engine::kMaxFrozen + 1, l.Frozen[0]);
                   }));
       },
       "journal-lease-invalid"},
      {"invalid config",
       [&] { WriteFile(File(), lease([](engine::Lease& l) { l.Config.Seconds = 59; })); },
       "invalid-duration"},
      {"frozen of another user",
       [&] { WriteFile(File(), frozen([](Process& p) { p.UID = 502; })); },
       "journal-process-invalid"},
      {"frozen pid 1", [&] { WriteFile(File(), frozen([](Process& p) { p.PID = 1; })); },
       "journal-process-invalid"},
      {"frozen start 0", [&] { WriteFile(File(), frozen([](Process& p) { p.Start = 0; })); },
       "journal-process-invalid"},
      {"frozen protected",
       [&] { WriteFile(File(), frozen([](Process& p) { p.Bundle = "com.apple.Terminal"; })); },
       "journal-process-invalid"},
      {"malformed", [&] { WriteFile(File(), R"({"version":1,"lease":)"); },
       "decode journal: json: malformed text"},
      {"not an object", [&] { WriteFile(File(), "[1]"); },
       "decode journal: json: value is not an object"},
      {"wrong type", [&] { WriteFile(File(), R"({"version":1,"lease":{"id":7}})"); },
       "decode journal: json: field id: json: value is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a file, link, fifo or directory. remove_all handles each of
    // these and does not follow a link, which is why the target is removed separately.
    std::filesystem::remove_all(File());
    std::filesystem::remove_all(other);
    c.setup();
    // Taken after the setup and before Load, so a difference later on can only come from Load.
    const std::string before = Snapshot(File()), before_other = Snapshot(other);
    base::Result<std::optional<engine::Lease>> got = j->Load();
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Error().Message(), c.error);
    EXPECT_EQ(Snapshot(File()), before);
    EXPECT_EQ(Snapshot(other), before_other);
  }
}

// The path is stored with each case because the first two never reach the file system: they are
// refused for not being absolute.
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
      {"mode 0755", State(), [&] { ASSERT_EQ(::mkdir(State().c_str(), 0755), 0); },
       "journal-directory-untrusted"},
      {"mode 0710", State(),
       [&] {
         ASSERT_EQ(::mkdir(State().c_str(), 0700), 0);
         // A separate chmod, because the umask filters the mode given to mkdir but not this one.
         ASSERT_EQ(::chmod(State().c_str(), 0710), 0);
       },
       "journal-directory-untrusted"},
      {"another owner", State(),
       [&] {
         ASSERT_EQ(::mkdir(State().c_str(), 0700), 0);
         ASSERT_EQ(::chown(State().c_str(), 65534, 65534), 0);
       },
       "journal-directory-untrusted"},
      {"symbolic link to a private directory", State(),
       [&] {
         // The target would be accepted under its own name, so the link is the only reason for
         // refusal.
         ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(real.c_str(), State().c_str()), 0);
       },
       "journal-directory-untrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(State());
    std::filesystem::remove_all(real);
    c.setup();
    base::Result<std::unique_ptr<DiskJournal>> j = OpenJournal(c.path);
    ASSERT_FALSE(j.Ok());
    EXPECT_EQ(j.Error().Message(), c.error);
  }
  // A regular file in the directory's place fails in the resolution step.
  WriteFile(State(), "");
  EXPECT_FALSE(OpenJournal(State()).Ok());
}

// A named-user entry with no rights: the mode bits stay exactly private.
bool AddAclEntry(const std::string& path, bool dir) {
  // A named entry requires a mask, and with an ACL present the group bits of the mode show that
  // mask. An empty mask thus yields 0700 or 0600, which passes the mode checks and leaves the
  // entry for the ACL check to find.
  acl_t acl = acl_from_text(dir ? "u::rwx,u:65534:---,g::---,m::---,o::---"
                                : "u::rw-,u:65534:---,g::---,m::---,o::---");
  if (!acl) return false;
  int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  return rc == 0;
}

// The file gets its entry first, while the directory is still plain, so that Open succeeds and
// Load is what refuses. The directory follows, and then OpenJournal itself refuses.
TEST_F(JournalTest, RefusesAclEntries) {
  ASSERT_EQ(::mkdir(State().c_str(), 0700), 0);
  WriteFile(File(), Record(ValidLease()));
  // Not every file system stores ACLs, so a failure here skips the test. Once this call has
  // worked, the later one on the directory is asserted.
  if (!AddAclEntry(File(), false)) GTEST_SKIP() << "no ACL support here";
  auto j = Open();
  ASSERT_TRUE(j);
  base::Result<std::optional<engine::Lease>> got = j->Load();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "journal-file-acl-untrusted");

  ASSERT_TRUE(AddAclEntry(State(), true));
  base::Result<std::unique_ptr<DiskJournal>> again = OpenJournal(State());
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Error().Message(), "journal-directory-acl-untrusted");
}

// The open handle follows the renamed directory while the path comes to lead elsewhere. Save has
// to notice this rather than write to either place.
TEST_F(JournalTest, SaveRefusesSwappedDirectory) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Save(std::nullopt).Ok());
  const std::string moved = root_ / "moved", other = root_ / "other";
  ASSERT_EQ(::rename(State().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // The link leads to a private directory of the same owner, so the mode and owner checks would
  // find nothing wrong with its target.
  ASSERT_EQ(::symlink(other.c_str(), State().c_str()), 0);

  base::Error err = j->Save(ValidLease());
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "journal-directory-changed");
  EXPECT_TRUE(std::filesystem::is_empty(other));
  // The moved directory still holds the earlier null record, so the refused lease did not reach it
  // through the handle either.
  EXPECT_EQ(ReadFile(moved + "/lease.json"), R"({"version":1,"lease":null})");

  // A real directory in its place is another directory all the same.
  ASSERT_EQ(::unlink(State().c_str()), 0);
  ASSERT_EQ(::mkdir(State().c_str(), 0700), 0);
  // The original directory still exists as `moved`, so the new one cannot have received its inode
  // number, and the comparison is bound to differ.
  EXPECT_EQ(j->Save(ValidLease()).Message(), "journal-directory-changed");
  EXPECT_TRUE(std::filesystem::is_empty(State()));
}

TEST_F(JournalTest, SaveRefusesTooLargeRecord) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Save(ValidLease()).Ok());
  const std::string before = ReadFile(File());
  engine::Lease big = ValidLease();
  // The reason alone fills the 262144 bytes, so the JSON around it takes the record over the
  // limit.
  big.Reason = std::string(kMaxJournalBytes, 'x');
  base::Error err = j->Save(big);
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "journal-too-large");
  // False tells a caller that the old record is still in force; the next line confirms it on disk.
  EXPECT_FALSE(atomicfile::IsPublished(err));
  EXPECT_EQ(ReadFile(File()), before);
}

TEST_F(JournalTest, ClosedJournalRefusesWork) {
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->Close().Ok());
  // A second Close is not an error.
  EXPECT_TRUE(j->Close().Ok());
  EXPECT_EQ(j->Load().Error().Message(), "journal-closed");
  EXPECT_EQ(j->Save(std::nullopt).Message(), "journal-closed");
}

}  // namespace
}  // namespace keepawake::host
