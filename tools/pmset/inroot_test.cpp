// Both resolutions, the kernel's openat2 and the walk done without it, over
// the same fixture trees: each case must come out the same for both.
#include "inroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace {

namespace fs = std::filesystem;
using pmset::inroot::Links;

// Fixture with a new temporary tree for each test: top_ plays the world outside, and root_, one
// level below it, is the directory that resolution must not leave.
class InRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pmset-inroot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ / "root";
    fs::create_directories(root_);
    // The same names above the root: reaching them would be an escape.
    File(top_ / "secret", "outside\n");
    File(top_ / "etc/a.conf", "outside\n");
  }
  // remove_all deletes a symbolic link itself and not its target, so links such as the one to
  // /etc/a.conf never touch the host's files.
  void TearDown() override { fs::remove_all(top_); }

  static void File(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The target is stored as given and need not exist, which allows the dangling link and the loop;
  // only rel is taken relative to root_.
  void Link(const std::string& target, const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

  fs::path top_;
  fs::path root_;
};

TEST_F(InRootTest, TheWalkResolvesAsOpenat2Does) {
  File(root_ / "secret", "inside\n");
  File(root_ / "etc/a.conf", "inside\n");
  File(root_ / "real/d/x.conf", "");
  File(root_ / "sys/profile", "balanced\n");
  fs::create_directories(root_ / "usr/lib/sleep.conf.d");
  Link("a.conf", "etc/rel.conf");
  Link("/etc/a.conf", "etc/abs.conf");
  Link("/real/d", "etc/d");
  Link("../../../../secret", "etc/up");
  Link("/..", "etc/top");
  Link("/usr/lib/sleep.conf.d", "etc/sleep.conf.d");
  Link("/nowhere", "etc/dangling");
  // The slash asks for a directory, so this link to a regular file has to fail with ENOTDIR.
  Link("a.conf/", "etc/slash");
  Link("b", "loop/a");
  Link("a", "loop/b");
  Link("profile", "sys/link");
  Link("sys", "sysl");
  // A chain of links: 40 is as many as one resolution follows.
  for (int i = 0; i < 41; ++i) Link("c" + std::to_string(i + 1), "chain/c" + std::to_string(i));
  // The links are c0 to c40, and c41 is the file at the end. From c1 that is 40 links, which still
  // resolves; from c0 it is 41, which gives ELOOP.
  File(root_ / "chain/c41", "end\n");

  const int rd = O_RDONLY;
  const int dir = O_RDONLY | O_DIRECTORY;
  // Without O_CREAT a missing file stays an error, ENOENT, and is not created.
  const int wr = O_WRONLY | O_NONBLOCK;
  // err is compared only where want is empty; a case that succeeds leaves it at 0.
  struct Case {
    const char* name;
    std::string path;
    int flags;
    Links links;
    std::string want;  // the file reached, inside the root; empty when it fails
    int err = 0;
  };
  const std::vector<Case> cases = {
      {"a plain file", "etc/a.conf", rd, Links::kFollow, "etc/a.conf"},
      {"an absolute path stays in the root", "/etc/a.conf", rd, Links::kFollow, "etc/a.conf"},
      {"a relative link", "etc/rel.conf", rd, Links::kFollow, "etc/a.conf"},
      {"an absolute link", "etc/abs.conf", rd, Links::kFollow, "etc/a.conf"},
      {"an absolute link on the way", "etc/d/x.conf", rd, Links::kFollow, "real/d/x.conf"},
      {"a link to a directory", "etc/sleep.conf.d", dir, Links::kFollow, "usr/lib/sleep.conf.d"},
      {"\"..\" above the root", "etc/../../../secret", rd, Links::kFollow, "secret"},
      {"a link with \"..\" above the root", "etc/up", rd, Links::kFollow, "secret"},
      {"\"..\" of the root through a link", "etc/top", dir, Links::kFollow, "."},
      {"\"..\" at the end", "etc/..", dir, Links::kFollow, "."},
      {"a trailing slash", "etc/", dir, Links::kFollow, "etc"},
      {"40 links in a row", "chain/c1", rd, Links::kFollow, "chain/c41"},
      {"41 links in a row", "chain/c0", rd, Links::kFollow, "", ELOOP},
      {"a loop", "loop/a", rd, Links::kFollow, "", ELOOP},
      {"a missing file", "etc/none.conf", rd, Links::kFollow, "", ENOENT},
      {"a missing directory", "etc/none/x.conf", rd, Links::kFollow, "", ENOENT},
      {"a dangling absolute link", "etc/dangling", rd, Links::kFollow, "", ENOENT},
      {"an empty path", "", rd, Links::kFollow, "", ENOENT},
      {"a file used as a directory", "etc/a.conf/x", rd, Links::kFollow, "", ENOTDIR},
      {"a link to a file with a trailing slash", "etc/slash", rd, Links::kFollow, "", ENOTDIR},
      {"a directory opened for a file", "etc/a.conf", dir, Links::kFollow, "", ENOTDIR},
      {"writing a plain file", "sys/profile", wr, Links::kRefuse, "sys/profile"},
      {"writing through a link at the end", "sys/link", wr, Links::kRefuse, "", ELOOP},
      {"writing through a link on the way", "sysl/profile", wr, Links::kRefuse, "", ELOOP},
      {"writing through an absolute link", "etc/abs.conf", wr, Links::kRefuse, "", ELOOP},
      {"writing a missing file", "sys/none", wr, Links::kRefuse, "", ENOENT},
      {"writing \"..\" above the root", "sys/../../secret", wr, Links::kRefuse, "secret"},
  };
  base::UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.Valid());
  using Resolve = int (*)(int, const std::string&, int, Links);
  // Both functions share one signature, so each case runs through the two of them with the same
  // root descriptor, path, flags and link rule.
  const std::pair<const char*, Resolve> resolvers[] = {
      {"openat2", pmset::inroot::OpenWithOpenat2},
      {"walk", pmset::inroot::OpenByWalking},
  };
  for (const Case& c : cases) {
    for (const auto& [name, resolve] : resolvers) {
      SCOPED_TRACE(std::string(c.name) + " (" + name + ")");
      // Keeps an error left by an earlier case from passing for this one's.
      errno = 0;
      base::UniqueFd fd(resolve(root.Get(), c.path, c.flags, c.links));
      // Saved at once, because the gtest macros and later calls may change errno.
      const int err = errno;
      if (c.want.empty()) {
        EXPECT_FALSE(fd.Valid());
        EXPECT_EQ(err, c.err) << std::strerror(err);
        continue;
      }
      // A fatal check: failure here ends the whole test, since fstat on an invalid descriptor
      // would say nothing more.
      ASSERT_TRUE(fd.Valid()) << std::strerror(err);
      struct stat got {
      }, want{};
      ASSERT_EQ(::fstat(fd.Get(), &got), 0);
      ASSERT_EQ(::stat((root_ / c.want).c_str(), &want), 0);
      // Device and inode together identify the file, whatever path led to it. For sys/../../secret
      // an ordinary resolution would end at top_/secret, a different inode from root_/secret, and
      // fail here.
      EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino);
      // No case passes O_CLOEXEC, so the flag has to come from the resolver itself.
      EXPECT_EQ(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
}

}  // namespace
