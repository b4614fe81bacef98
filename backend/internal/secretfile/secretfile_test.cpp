/*
 * Runs the secretfile functions on real files and compares the resulting permission bits, error
 * numbers and open flags. SecretFileTest gives each test its own temporary directory; MakeFile
 * prepares files with an exact starting mode and ModeOf reads the mode back. The temp-name test
 * also changes TMPDIR, which belongs to the whole process, so ScopedTmpdir restores it at the end
 * of each block.
 */
#include "internal/secretfile/secretfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "base/path.h"
#include "internal/datafile/datafile.h"

namespace secretfile {
namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/guard-secretfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string At(const char* name) const { return dir_ + "/" + name; }
  std::string MakeFile(const char* name, mode_t mode) const {
    std::string p = At(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // open's mode is cut down by the umask, so 0666 could come out as 0644; chmod sets the exact
    // bits a case asks for.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself instead of its target. The 07777 mask drops the file type and
  // keeps the permission and special bits.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets or unsets TMPDIR for one test and puts it back afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv or unsetenv runs. An empty optional means that the variable was not set.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    value ? ::setenv("TMPDIR", value, 1) : ::unsetenv("TMPDIR");
  }
  ~ScopedTmpdir() { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

TEST_F(SecretFileTest, CreateIsExclusiveAndPrivate) {
  // With a umask of 0 nothing is masked out, so 0600 can only come from the mode Create passes.
  // The old umask is put back before the first assertion, which could leave the test early.
  const mode_t old = ::umask(0);
  base::Result<base::File> f = Create(At("secret"));
  ::umask(old);
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  EXPECT_EQ(ModeOf(At("secret")), 0600u);
  ASSERT_TRUE(f->Write("x").Ok());  // opened read-write

  base::Result<base::File> again = Create(At("secret"));
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(base::ErrnoOf(again.Error()), EEXIST);
}

TEST_F(SecretFileTest, CreateTempNamesAndPlaces) {
  const std::regex name("tok-[0-9a-f]{16}");
  base::Result<base::File> f = CreateTemp(dir_, "tok-");
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  EXPECT_EQ(base::path::Dir(f->Name()), dir_);
  EXPECT_TRUE(std::regex_match(base::path::Base(f->Name()), name)) << f->Name();
  EXPECT_EQ(ModeOf(f->Name()), 0600u);

  {
    ScopedTmpdir env(dir_.c_str());
    base::Result<base::File> g = CreateTemp("", "env-");
    ASSERT_TRUE(g.Ok());
    EXPECT_EQ(base::path::Dir(g->Name()), dir_);
  }
  // nullptr unsets TMPDIR and "" sets it to an empty value; both must lead to /tmp. These files
  // lie outside the fixture's directory, so the loop unlinks them itself.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedTmpdir env(value);
    base::Result<base::File> h = CreateTemp("", "guard-secretfile-test-");
    ASSERT_TRUE(h.Ok());
    EXPECT_EQ(base::path::Dir(h->Name()), "/tmp");
    ::unlink(h->Name().c_str());
  }

  base::Result<base::File> missing = CreateTemp(At("nope"), "x");
  ASSERT_FALSE(missing.Ok());  // not a name clash: no retrying
  EXPECT_EQ(base::ErrnoOf(missing.Error()), ENOENT);
}

TEST_F(SecretFileTest, IsPrivateFollowsLinks) {
  const std::string priv = MakeFile("priv", 0600);
  const std::string open = MakeFile("open", 0640);
  ASSERT_EQ(::symlink(open.c_str(), At("link").c_str()), 0);
  EXPECT_TRUE(*IsPrivate(priv));
  EXPECT_FALSE(*IsPrivate(open));
  // The link leads to the 0640 file, whose group read bit (040) falls within the 0077 mask.
  EXPECT_FALSE(*IsPrivate(At("link")));
  EXPECT_EQ(base::ErrnoOf(IsPrivate(At("missing")).Error()), ENOENT);
  EXPECT_TRUE(Harden(open).Ok());
  EXPECT_EQ(ModeOf(open), 0600u);
}

TEST_F(SecretFileTest, EnsurePrivateTightensOnlyLooseRegularFiles) {
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  // 0400 has no group or other bits and so counts as private: it must stay 0400 and not gain the
  // owner's write bit. 0777 loses the execute bits as well, because Harden sets the whole mode.
  for (const Case& c : {Case{"loose", 0644, 0600}, Case{"tight", 0600, 0600},
                        Case{"readonly", 0400, 0400}, Case{"wide", 0777, 0600}}) {
    const std::string p = MakeFile(c.name, c.before);
    EXPECT_TRUE(EnsurePrivate(p).Ok()) << c.name;
    EXPECT_EQ(ModeOf(p), c.after) << c.name;
  }
  // A directory and a symbolic link are left alone.
  ASSERT_EQ(::mkdir(At("dir").c_str(), 0755), 0);
  const std::string target = MakeFile("target", 0644);
  ASSERT_EQ(::symlink(target.c_str(), At("link").c_str()), 0);
  EXPECT_TRUE(EnsurePrivate(At("dir")).Ok());
  EXPECT_TRUE(EnsurePrivate(At("link")).Ok());
  // Both have group and other bits, so these checks would fail if EnsurePrivate skipped its file
  // type test or followed the link.
  EXPECT_EQ(ModeOf(At("dir")), 0755u);
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(base::ErrnoOf(EnsurePrivate(At("missing"))), ENOENT);
}

TEST_F(SecretFileTest, OpenReadWriteCreatesOrTightens) {
  base::Result<base::File> fresh = OpenReadWrite(At("new.lock"));
  ASSERT_TRUE(fresh.Ok()) << fresh.Error().Message();
  EXPECT_EQ(ModeOf(At("new.lock")), 0600u);

  const std::string loose = MakeFile("old.lock", 0666);
  base::Result<base::File> f = OpenReadWrite(loose);
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  EXPECT_EQ(ModeOf(loose), 0600u);
  // The access mode is a field of its own within the flags, so it is masked out with O_ACCMODE
  // before the comparison.
  EXPECT_EQ((::fcntl(f->Fd(), F_GETFL) & O_ACCMODE), O_RDWR);
}

TEST_F(SecretFileTest, OpenReadWriteRefusesPipesAndDirectories) {
  const std::string fifo = At("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::Result<base::File> f = OpenReadWrite(fifo);  // returns at once: no reader needed
  ASSERT_FALSE(f.Ok());
  EXPECT_TRUE(f.Error().Is(datafile::ErrNotData()));
  const std::string& msg = f.Error().Message();
  const std::string tail = "not a file of data (p---------)";
  // Without this check a shorter message would make the unsigned subtraction below wrap round.
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);

  ASSERT_EQ(::mkdir(At("dir").c_str(), 0700), 0);
  base::Result<base::File> d = OpenReadWrite(At("dir"));
  ASSERT_FALSE(d.Ok());
  // The directory passes through EnsurePrivate untouched, so the refusal comes from the open
  // itself and keeps its system error number.
  EXPECT_EQ(base::ErrnoOf(d.Error()), EISDIR);
  EXPECT_FALSE(d.Error().Is(datafile::ErrNotData()));

  // With no parent directory Create fails with ENOENT, not EEXIST, so openRestricted returns that
  // error without trying to open the path.
  base::Result<base::File> no_dir = OpenReadWrite(At("missing/x"));
  ASSERT_FALSE(no_dir.Ok());
  EXPECT_EQ(base::ErrnoOf(no_dir.Error()), ENOENT);
}

}  // namespace
}  // namespace secretfile
