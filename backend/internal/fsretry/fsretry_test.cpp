/*
 * Checks the retry loop with scripted results and Rename with real files. The loop tests replace
 * the operation, the retry test and the keep-going rule with lambdas that count or record their
 * calls, so they need no failing file system. The FsRetryTest fixture gives each of its tests a
 * fresh directory under /tmp and removes it with its contents afterwards.
 */
#include "internal/fsretry/fsretry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fsretry {
namespace {

using std::chrono::milliseconds;

class FsRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/guard-fsretry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string At(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST(ReplaceDelays, TwoMillisecondSteps) {
  std::vector<milliseconds> want;
  for (int i = 1; i <= 9; ++i) want.push_back(milliseconds(2 * i));
  auto got = replaceDelays();
  EXPECT_EQ(std::vector<milliseconds>(got.begin(), got.end()), want);
}

TEST(RetryOn, StopsOnSuccessOrUncountedFailureAndCapsAttempts) {
  // Nine zero delays keep the real limit of ten attempts without making the test wait.
  const std::vector<milliseconds> delays(9, milliseconds(0));
  const base::Error refused = base::Error::New("refused");
  const base::Error other = base::Error::New("other");
  auto counts_refused = [&](const base::Error& e) { return e.Is(refused); };

  struct Case {
    const char* name;
    std::vector<base::Error> results;  // per attempt; the last repeats
    int attempts;
    bool failed;
  };
  const Case cases[] = {
      {"success at once", {base::Error{}}, 1, false},
      {"uncounted failure", {other}, 1, true},
      {"refused twice then ok", {refused, refused, base::Error{}}, 3, false},
      {"refused then other", {refused, other}, 2, true},
      {"always refused", {refused}, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto op = [&] {
      // The index stops at the last result while calls goes on counting. With {refused} it stays 0
      // for all ten attempts; with {refused, other} the second call gets index 1, and the loop
      // ends there with calls at 2.
      const std::size_t i = std::min<std::size_t>(calls++, c.results.size() - 1);
      return c.results[i];
    };
    base::Error err = retryOn("p", delays, op, counts_refused, always);
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(!err.Ok(), c.failed);
  }

  // The failure is one that counts for a retry, so only the keep-going answer can end this loop.
  // It also shows that the path reaches that function unchanged.
  int calls = 0;
  std::vector<std::string> asked;
  base::Error err = retryOn(
      "the/path", delays,
      [&] {
        ++calls;
        return refused;
      },
      counts_refused,
      [&](std::string_view p) {
        asked.emplace_back(p);
        return false;
      });
  EXPECT_TRUE(err.Is(refused));
  EXPECT_EQ(calls, 1);  // keep-going said no after the first wait
  EXPECT_EQ(asked, std::vector<std::string>{"the/path"});
}

TEST(IsReplaceRefused, NoPosixErrorCounts) {
  // 5 and 32 are the very values isReplaceRefused looks for, so this fails if the numbers are ever
  // compared without regard to the platform.
  for (int code : {EACCES, EPERM, EBUSY, EAGAIN, 5, 32}) {
    EXPECT_FALSE(isReplaceRefused(base::Errno(code, "rename", "a b"))) << code;
  }
}

TEST(RewrittenInPlace, SettingsJsonInAnyCase) {
  EXPECT_TRUE(rewrittenInPlaceByTheKernel("/x/settings.json"));
  EXPECT_TRUE(rewrittenInPlaceByTheKernel("/x/SeTTings.JSON"));
  EXPECT_TRUE(rewrittenInPlaceByTheKernel("settings.json"));
  // Only the last path component decides: a directory called settings.json does not count, nor
  // does a longer name that starts with it.
  EXPECT_FALSE(rewrittenInPlaceByTheKernel("/settings.json/lease.json"));
  EXPECT_FALSE(rewrittenInPlaceByTheKernel("/x/settings.json.tmp"));
  EXPECT_FALSE(rewrittenInPlaceByTheKernel("/x/settings_json"));
}

TEST_F(FsRetryTest, RenameReplacesTarget) {
  // The two names take the two branches of Rename: lease.json goes through replaceFile,
  // Settings.JSON through OsRename directly.
  for (const char* name : {"lease.json", "Settings.JSON"}) {
    SCOPED_TRACE(name);
    Put(At("src"), "new");
    Put(At(name), "old");
    EXPECT_TRUE(Rename(At("src"), At(name)).Ok());
    EXPECT_EQ(Read(At(name)), "new");
    EXPECT_FALSE(std::filesystem::exists(At("src")));
  }
}

TEST_F(FsRetryTest, FailedRenameIsTheSystemErrorUnchanged) {
  // A directory cannot be replaced by a file: a permanent failure, returned
  // from the single attempt.
  Put(At("src"), "x");
  std::filesystem::create_directory(At("dir"));
  std::filesystem::create_directory(At("dir/inner"));
  base::Error err = Rename(At("src"), At("dir"));
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(base::ErrnoOf(err), EISDIR);
  EXPECT_EQ(err.Message(), "rename " + At("src") + " " + At("dir") + ": Is a directory");

  // The settings.json branch must report a missing source with its errno intact too.
  base::Error missing = Rename(At("absent"), At("settings.json"));
  EXPECT_EQ(base::ErrnoOf(missing), ENOENT);
}

}  // namespace
}  // namespace fsretry
