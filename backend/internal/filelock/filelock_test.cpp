#include "internal/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/datafile/datafile.h"

namespace filelock {
namespace {

using namespace std::chrono_literals;

// A separate process that holds a flock on `path` until Release() or the
// end of the scope.
class Holder {
 public:
  Holder(const std::string& path, bool shared) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char ok = (fd >= 0 && ::flock(fd, shared ? LOCK_SH : LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // returns when the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool Held() const { return held_; }
  // Lets the child exit, which drops its lock; waits for it.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/guard-filelock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lock_ = dir_ + "/owner.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string lock_;
};

std::shared_ptr<base::Context> Long() { return base::Context::WithTimeout(30s); }

TEST_F(FileLockTest, BadArgumentsFailBeforeTouchingFiles) {
  std::ofstream(dir_ + "/plain") << "x";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"owner.lock", "filelock path must be absolute"},
      {"", "filelock path must be absolute"},
      {"/", "filelock path must name a file"},
      {"//.", "filelock path must name a file"},
      {dir_ + "/missing/owner.lock",
       "canonicalize filelock parent: lstat " + dir_ + "/missing: No such file or directory"},
      {dir_ + "/plain/owner.lock",
       "canonicalize filelock parent: canonical path is not a directory: " + dir_ + "/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<Lock> l = Acquire(Long(), c.path);
    ASSERT_FALSE(l.Ok());
    EXPECT_EQ(l.Error().Message(), c.message);
  }

  base::Result<Lock> nil = Acquire(nullptr, lock_);
  ASSERT_FALSE(nil.Ok());
  EXPECT_EQ(nil.Error().Message(), "filelock acquire context is nil");

  auto ended = base::Context::Background();
  ended->Cancel();
  base::Result<Lock> canceled = Acquire(ended, lock_);
  ASSERT_FALSE(canceled.Ok());
  EXPECT_TRUE(canceled.Error().SameIdentity(base::ErrCanceled()));  // unchanged
  EXPECT_FALSE(std::filesystem::exists(lock_));
}

TEST_F(FileLockTest, AcquireCreatesOrTightensAndCloseIsIdempotent) {
  {
    base::Result<Lock> l = Acquire(Long(), lock_);
    ASSERT_TRUE(l.Ok()) << l.Error().Message();
    EXPECT_EQ(l->Directory(), dir_);
    EXPECT_EQ(ModeOf(lock_), 0600u);
    EXPECT_TRUE(l->Close().Ok());
    EXPECT_TRUE(l->Close().Ok());  // second call does nothing
  }
  ::chmod(lock_.c_str(), 0644);
  base::Result<Lock> again = Acquire(Long(), lock_);
  ASSERT_TRUE(again.Ok()) << again.Error().Message();
  EXPECT_EQ(ModeOf(lock_), 0600u);
  EXPECT_TRUE(std::filesystem::exists(lock_));

  Lock absent;
  EXPECT_TRUE(absent.Close().Ok());
  EXPECT_EQ(absent.Directory(), "");
}

TEST_F(FileLockTest, ConcurrentCloseReleasesOnce) {
  base::Result<Lock> l = Acquire(Long(), lock_);
  ASSERT_TRUE(l.Ok());
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { failures += !l->Close().Ok() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(acquire(Long(), lock_, false, false).Ok());  // really released
}

TEST_F(FileLockTest, NotReentrantAndReleasedOnDestruction) {
  {
    base::Result<Lock> first = Acquire(Long(), lock_);
    ASSERT_TRUE(first.Ok());
    base::Result<Lock> second = acquire(Long(), lock_, false, false);
    ASSERT_FALSE(second.Ok());
    EXPECT_TRUE(second.Error().Is(ErrHeld()));
  }
  EXPECT_TRUE(acquire(Long(), lock_, false, false).Ok());
}

TEST_F(FileLockTest, HeldElsewhereWithoutWait) {
  Holder holder(lock_, false);
  ASSERT_TRUE(holder.Held());
  base::Result<Lock> l = acquire(Long(), lock_, false, false);
  ASSERT_FALSE(l.Ok());
  EXPECT_EQ(l.Error().Message(), "acquire filelock " + lock_ + ": filelock is held");
  EXPECT_TRUE(l.Error().Is(ErrHeld()));

  // An exclusive holder excludes shared requests as well.
  base::Result<Lock> shared = acquire(Long(), lock_, false, true);
  EXPECT_TRUE(shared.Error().Is(ErrHeld()));
}

TEST_F(FileLockTest, WaitEndsWithTheContextDeadline) {
  Holder holder(lock_, false);
  ASSERT_TRUE(holder.Held());
  base::Result<Lock> l = Acquire(base::Context::WithTimeout(200ms), lock_);
  ASSERT_FALSE(l.Ok());
  EXPECT_EQ(l.Error().Message(), "acquire filelock " + lock_ + ": context deadline exceeded");
  EXPECT_TRUE(l.Error().Is(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(l.Error().Is(ErrHeld()));
}

TEST_F(FileLockTest, WaitEndsOnCancel) {
  Holder holder(lock_, false);
  ASSERT_TRUE(holder.Held());
  auto ctx = Long();
  std::thread canceler([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  base::Result<Lock> l = Acquire(ctx, lock_);
  canceler.join();
  ASSERT_FALSE(l.Ok());
  EXPECT_TRUE(l.Error().Is(base::ErrCanceled()));
}

TEST_F(FileLockTest, WaitSucceedsOnceTheHolderLetsGo) {
  Holder holder(lock_, false);
  ASSERT_TRUE(holder.Held());
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    holder.Release();
  });
  base::Result<Lock> l = Acquire(Long(), lock_);
  releaser.join();
  ASSERT_TRUE(l.Ok()) << l.Error().Message();
  EXPECT_EQ(l->Directory(), dir_);
}

TEST_F(FileLockTest, SharedLocksCoexistButExcludeExclusive) {
  Holder holder(lock_, true);
  ASSERT_TRUE(holder.Held());
  base::Result<Lock> shared = acquire(Long(), lock_, false, true);
  ASSERT_TRUE(shared.Ok()) << shared.Error().Message();
  base::Result<Lock> exclusive = acquire(Long(), lock_, false, false);
  ASSERT_FALSE(exclusive.Ok());
  EXPECT_TRUE(exclusive.Error().Is(ErrHeld()));
}

TEST_F(FileLockTest, PlantedPipeIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0644), 0);
  base::Result<Lock> l = Acquire(Long(), lock_);
  ASSERT_FALSE(l.Ok());
  EXPECT_TRUE(l.Error().Is(datafile::ErrNotData()));
  EXPECT_EQ(l.Error().Message(),
            "acquire filelock " + lock_ + ": " + lock_ + ": not a file of data (p---------)");
  EXPECT_EQ(ModeOf(lock_), 0644u);  // refused, never repaired
}

// Whatever is found under the lock file's name that is not our own plain
// file is refused at once, and nothing it points at is created or changed.
TEST_F(FileLockTest, ForeignThingsUnderTheLockNameAreRefused) {
  const std::string outside = dir_ + "/outside";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string cause;  // the end of the one-line message
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&] {
         std::ofstream(outside) << "x";
         ::chmod(outside.c_str(), 0644);
         std::filesystem::create_symlink(outside, lock_);
       },
       "not a file of data (L---------)"},
      {"dangling link", [&] { std::filesystem::create_symlink(outside, lock_); },
       "not a file of data (L---------)"},
      {"link to a directory",
       [&] {
         std::filesystem::create_directory(outside);
         std::filesystem::create_directory_symlink(outside, lock_);
       },
       "not a file of data (L---------)"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock_.c_str(), 0644), 0); },
       "not a file of data (p---------)"},
      {"directory", [&] { std::filesystem::create_directory(lock_); },
       "not a file of data (d---------)"},
      {"file of another owner",
       [&] {
         std::ofstream(lock_) << "";
         ::chmod(lock_.c_str(), 0644);
         ASSERT_EQ(::chown(lock_.c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       "owned by user " + std::to_string(::geteuid() + 1) + ", not by " +
           std::to_string(::geteuid())},
      {"hard link",
       [&] {
         std::ofstream(outside) << "x";
         ::chmod(outside.c_str(), 0644);
         std::filesystem::create_hard_link(outside, lock_);
       },
       "has 2 names, not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "file of another owner" && ::geteuid() != 0) continue;  // needs chown
    std::filesystem::remove_all(lock_);
    std::filesystem::remove_all(outside);
    c.plant();
    struct stat before {};
    const bool had_outside = ::lstat(outside.c_str(), &before) == 0;
    struct stat lock_before {};
    ASSERT_EQ(::lstat(lock_.c_str(), &lock_before), 0);

    base::Result<Lock> l = Acquire(Long(), lock_);
    ASSERT_FALSE(l.Ok());
    EXPECT_EQ(l.Error().Message(), "acquire filelock " + lock_ + ": " + lock_ + ": " + c.cause);
    EXPECT_EQ(l.Error().Message().find('\n'), std::string::npos);

    struct stat after {};
    EXPECT_EQ(::lstat(outside.c_str(), &after) == 0, had_outside);  // nothing created there
    if (had_outside) {
      EXPECT_EQ(after.st_mode, before.st_mode);  // nor changed
    }
    struct stat lock_after {};
    ASSERT_EQ(::lstat(lock_.c_str(), &lock_after), 0);
    EXPECT_EQ(lock_after.st_mode, lock_before.st_mode);  // refused, never repaired
    EXPECT_EQ(lock_after.st_uid, lock_before.st_uid);
  }
}

TEST_F(FileLockTest, LinkedDirectoryResolves) {
  const std::string real = dir_ + "/real";
  const std::string link = dir_ + "/link";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, link);

  Holder holder(real + "/owner.lock", false);
  ASSERT_TRUE(holder.Held());
  base::Result<Lock> held = acquire(Long(), link + "/./owner.lock", false, false);
  ASSERT_FALSE(held.Ok());
  EXPECT_EQ(held.Error().Message(), "acquire filelock " + real + "/owner.lock: filelock is held");
  holder.Release();

  base::Result<Lock> l = Acquire(Long(), link + "//owner.lock");
  ASSERT_TRUE(l.Ok()) << l.Error().Message();
  EXPECT_EQ(l->Directory(), real);
}

TEST(CanonicalDirectory, ResolvesCleansAndChecks) {
  char tmpl[] = "/tmp/guard-canon-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/a/b");
  std::filesystem::create_directory_symlink(dir + "/a/b", dir + "/to-b");
  std::ofstream(dir + "/file") << "x";

  EXPECT_EQ(*CanonicalDirectory(dir + "/to-b/"), dir + "/a/b");
  EXPECT_EQ(*CanonicalDirectory(dir + "//a/./b/../b"), dir + "/a/b");
  EXPECT_EQ(*CanonicalDirectory("/"), "/");
  EXPECT_EQ(CanonicalDirectory("a/b").Error().Message(),
            "canonical directory path must be absolute");
  EXPECT_EQ(CanonicalDirectory(dir + "/file").Error().Message(),
            "canonical path is not a directory: " + dir + "/file");
  EXPECT_EQ(base::ErrnoOf(CanonicalDirectory(dir + "/none").Error()), ENOENT);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace filelock
