#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/path.h"

namespace base {
namespace {

TEST(Path, CleanDirBaseJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//a//b/", "/a/b", "/a/b", "b"},
      {"/a/./b/../c", "/a/c", "/a/b/..", "c"},
      {"/../x", "/x", "/..", "x"},
      {"a/../../b", "../b", "a/../..", "b"},
      {"file", "file", ".", "file"},
      {"/dir/file.json", "/dir/file.json", "/dir", "file.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path::Clean(c.in), c.clean);
    EXPECT_EQ(path::Dir(c.in), path::Clean(c.dir));
    EXPECT_EQ(path::Base(c.in), c.base);
  }
  EXPECT_EQ(path::Join("/a/", "b"), "/a/b");
  EXPECT_EQ(path::Join("/a", "../b"), "/b");
  EXPECT_EQ(path::Join("", "b"), "b");
  EXPECT_EQ(path::Join("", ""), "");
  EXPECT_TRUE(path::IsAbs("/x"));
  EXPECT_FALSE(path::IsAbs("x"));
}

TEST(File, WritesAllAndNamesItselfInFailures) {
  char tmpl[] = "/tmp/guard-file-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string name = std::string(tmpl) + "/f";
  File f(UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT, 0600)), name);
  ASSERT_TRUE(f.Valid());
  Result<std::size_t> n = f.Write("hello");
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_TRUE(f.Sync().Ok());
  EXPECT_TRUE(f.Chmod(0640).Ok());
  ASSERT_TRUE(f.Stat().Ok());
  EXPECT_EQ(f.Stat()->st_mode & 07777, 0640u);
  EXPECT_TRUE(f.Close().Ok());
  EXPECT_TRUE(f.Close().Ok());  // already closed: nothing to do

  File ro(UniqueFd(::open(name.c_str(), O_RDONLY)), name);
  Result<std::size_t> bad = ro.Write("x");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Message(), "write " + name + ": Bad file descriptor");
  EXPECT_EQ(ErrnoOf(bad.Error()), EBADF);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace base
