#include "internal/atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/path.h"
#include "internal/fsretry/fsretry.h"

namespace atomicfile {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/guard-atomicfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/lease.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.insert(e.path().filename());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string target_;
};

// Restores the umask at the end of a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct TempCase {
  const char* name;
  bool unique;
  bool priv;
  const char* pattern;  // of the temp's base name
};
const TempCase kTempCases[] = {
    {"fixed", false, false, R"(lease\.json\.tmp)"},
    {"unique", true, false, R"(lease\.json\.tmp\.[0-9]+)"},
    {"private", false, true, R"(lease\.json\.tmp\.[0-9a-f]{16})"},
};

TEST_F(AtomicFileTest, PublishesUnderEveryTempKind) {
  for (const TempCase& c : kTempCases) {
    for (bool sync : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sync ? " sync" : ""));
      std::string tmp_name;
      mode_t tmp_mode = 0;
      WriteOptions opts;
      opts.Unique = c.unique;
      opts.Private = c.priv;
      opts.Sync = sync;
      opts.Perm = 0600;
      const std::string content = std::string(c.name) + (sync ? "-sync" : "");
      base::Error err = AtomicWriteFunc(
          target_,
          [&](base::File& tmp) -> base::Error {
            tmp_name = tmp.Name();
            tmp_mode = ModeOf(tmp_name);
            base::Result<std::size_t> n = tmp.Write(content);
            return n.Ok() ? base::Error{} : n.Error();
          },
          opts);
      ASSERT_TRUE(err.Ok()) << err.Message();
      EXPECT_EQ(base::path::Dir(tmp_name), dir_);
      EXPECT_TRUE(std::regex_match(base::path::Base(tmp_name), std::regex(c.pattern))) << tmp_name;
      EXPECT_EQ(tmp_mode, 0600u);
      EXPECT_EQ(Read(target_), content);
      EXPECT_EQ(Names(), std::set<std::string>{"lease.json"});
    }
  }
}

TEST_F(AtomicFileTest, FinalModeIgnoresUmask) {
  struct Case {
    std::uint32_t perm;
    mode_t umask;
    mode_t want;
  };
  for (const Case& c : {Case{0, 0077, 0644}, Case{0600, 0, 0600}, Case{0640, 0027, 0640}}) {
    for (bool unique : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << std::oct << c.perm << " umask " << c.umask << " unique " << unique);
      ScopedUmask mask(c.umask);
      WriteOptions opts;
      opts.Perm = c.perm;
      opts.Unique = unique;
      ASSERT_TRUE(AtomicWrite(target_, "data", opts).Ok());
      EXPECT_EQ(ModeOf(target_), c.want);
    }
  }
  // Private temporaries are always owner-only, whatever Perm says.
  WriteOptions priv;
  priv.Private = true;
  priv.Perm = 0644;
  ASSERT_TRUE(AtomicWrite(target_, "data", priv).Ok());
  EXPECT_EQ(ModeOf(target_), 0600u);
}

TEST_F(AtomicFileTest, StaleFixedTempIsReused) {
  std::ofstream(target_ + ".tmp") << "stale junk that is longer than the new content";
  ::chmod((target_ + ".tmp").c_str(), 0666);
  WriteOptions opts;
  opts.Perm = 0600;
  ASSERT_TRUE(AtomicWrite(target_, "fresh", opts).Ok());
  EXPECT_EQ(Read(target_), "fresh");
  EXPECT_EQ(ModeOf(target_), 0600u);
  EXPECT_EQ(Names(), std::set<std::string>{"lease.json"});
}

// A failure before the rename leaves the old target and no temporary file.
TEST_F(AtomicFileTest, EarlyFailuresLeaveTargetUntouched) {
  std::ofstream(target_) << "old";
  const base::Error boom = base::Error::New("boom");
  for (const TempCase& c : kTempCases) {
    SCOPED_TRACE(c.name);
    WriteOptions opts;
    opts.Unique = c.unique;
    opts.Private = c.priv;
    opts.Sync = true;
    std::string tmp_name;
    base::Error err = AtomicWriteFunc(
        target_,
        [&](base::File& tmp) {
          tmp_name = tmp.Name();
          (void)tmp.Write("partial");  // the callback's own error is what counts
          return boom;
        },
        opts);
    EXPECT_EQ(err.Message(), "write temp " + tmp_name + ": boom");
    EXPECT_TRUE(err.Is(boom));
    EXPECT_FALSE(IsPublished(err));

    std::string renamed_from;
    opts.Rename = [&](const std::string& from, const std::string&) {
      renamed_from = from;
      return base::Errno(EXDEV, "rename", from);
    };
    err = AtomicWrite(target_, "new", opts);
    EXPECT_EQ(
        err.Message().rfind("rename temp " + renamed_from + " to " + target_ + ": rename ", 0), 0u)
        << err.Message();
    EXPECT_EQ(base::ErrnoOf(err), EXDEV);
    EXPECT_FALSE(IsPublished(err));

    EXPECT_EQ(Read(target_), "old");
    EXPECT_EQ(Names(), std::set<std::string>{"lease.json"});
  }
}

TEST_F(AtomicFileTest, OpenFailureNamesTheStep) {
  const std::string missing = dir_ + "/no/such/lease.json";
  struct Case {
    const char* name;
    bool unique;
    bool priv;
    std::string prefix;
  };
  for (const Case& c :
       {Case{"fixed", false, false, "open temp " + missing + ".tmp: open "},
        Case{"unique", true, false, "create temp for " + missing + ": open "},
        Case{"private", false, true, "create private temp for " + missing + ": open "}}) {
    SCOPED_TRACE(c.name);
    WriteOptions opts;
    opts.Unique = c.unique;
    opts.Private = c.priv;
    bool called = false;
    base::Error err = AtomicWriteFunc(
        missing,
        [&](base::File&) {
          called = true;
          return base::Error{};
        },
        opts);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_EQ(base::ErrnoOf(err), ENOENT);
    EXPECT_FALSE(called);
  }
}

TEST_F(AtomicFileTest, DirectorySyncFailureIsPublished) {
  std::ofstream(target_) << "old";
  const base::Error cause = base::Errno(EIO, "sync", dir_);
  std::string synced_dir;
  WriteOptions opts;
  opts.Sync = true;
  opts.Unique = true;
  opts.Perm = 0600;
  opts.SyncDir = [&](const std::string& d) {
    synced_dir = d;
    return cause;
  };
  base::Error err = AtomicWrite(target_, "new", opts);
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(synced_dir, dir_);
  EXPECT_EQ(err.Message(), "file published, durability unconfirmed for " + target_ + ": sync " +
                               dir_ + ": Input/output error");
  EXPECT_TRUE(IsPublished(err));
  EXPECT_TRUE(err.Unwrap().SameIdentity(cause));
  ASSERT_NE(err.As<PublishedError>(), nullptr);
  EXPECT_EQ(err.As<PublishedError>()->Path, target_);
  EXPECT_TRUE(err.As<PublishedError>()->Err.SameIdentity(cause));
  EXPECT_EQ(base::ErrnoOf(err), EIO);
  // Recognised through any wrapping, including a join.
  base::Error wrapped = base::Wrap("save journal: ", base::Wrap("outer: ", err));
  EXPECT_TRUE(IsPublished(wrapped));
  EXPECT_TRUE(IsPublished(base::Error::Join({base::Error::New("first"), wrapped})));
  EXPECT_FALSE(IsPublished(base::Wrap("x: ", cause)));
  // The new content is already what readers see.
  EXPECT_EQ(Read(target_), "new");
  EXPECT_EQ(Names(), std::set<std::string>{"lease.json"});

  // Without Sync there is no flush and no directory sync at all.
  synced_dir.clear();
  opts.Sync = false;
  EXPECT_TRUE(AtomicWrite(target_, "newer", opts).Ok());
  EXPECT_EQ(synced_dir, "");
}

TEST(SyncPublished, RealDirectorySyncFailure) {
  // procfs refuses fsync on its directories.
  base::Error err = SyncPublished("/proc/lease.json", nullptr);
  ASSERT_TRUE(IsPublished(err));
  EXPECT_EQ(err.Message(),
            "file published, durability unconfirmed for /proc/lease.json: "
            "sync parent directory: sync /proc: Invalid argument");
  EXPECT_EQ(base::ErrnoOf(err), EINVAL);

  EXPECT_TRUE(SyncPublished("/tmp/anything", nullptr).Ok());
  EXPECT_TRUE(syncAtomicParentDir("/tmp").Ok());
}

TEST(SyncAtomicParentDir, OpenFailureUnwrappedAndJoinOfBothFailures) {
  base::Error open = syncAtomicParentDir("/nonexistent-guard-dir");
  EXPECT_EQ(open.Message(), "open /nonexistent-guard-dir: No such file or directory");

  const base::Error flush = base::Errno(EIO, "sync", "/d");
  const base::Error close = base::Errno(EBADF, "close", "/d");
  base::Error both = FinishParentDirSync(flush, close);
  EXPECT_EQ(both.Message(),
            "sync parent directory: sync /d: Input/output error\n"
            "close parent directory: close /d: Bad file descriptor");
  EXPECT_TRUE(both.Is(flush));
  EXPECT_TRUE(both.Is(close));
  EXPECT_EQ(FinishParentDirSync({}, close).Message(),
            "close parent directory: close /d: Bad file descriptor");
  EXPECT_TRUE(FinishParentDirSync({}, {}).Ok());
}

// A reader of the target sees one complete version or the other, never a
// mix or a partial file, while two writers race with unique temporaries.
TEST_F(AtomicFileTest, ReadersNeverSeePartialContent) {
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(AtomicWrite(target_, a, {}).Ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = Read(target_);
      if (got != a && got != b) ++bad;
    }
  });
  auto writer = [&](const std::string& content) {
    WriteOptions opts;
    opts.Unique = true;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(AtomicWrite(target_, content, opts).Ok());
  };
  std::thread wa(writer, a), wb(writer, b);
  wa.join();
  wb.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Names(), std::set<std::string>{"lease.json"});
}

}  // namespace
}  // namespace atomicfile
