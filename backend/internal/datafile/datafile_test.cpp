#include "internal/datafile/datafile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace datafile {
namespace {

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/guard-datafile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string At(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

int OpenFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(DataFileTest, OpensRegularFilesNonBlocking) {
  const std::string path = At("data");
  base::Result<base::File> f = OpenFile(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  EXPECT_EQ(f->Name(), path);
  EXPECT_NE(::fcntl(f->Fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(f->Write("x").Ok());
}

// Each refused kind is named in the message, and the cause is ErrNotData.
TEST_F(DataFileTest, RefusesNonDataKinds) {
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(At("dir").c_str(), 0700), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, At("sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    int flags;
    const char* kind;
  };
  const Case cases[] = {
      {At("fifo"), O_RDWR, "p---------"},
      {At("dir"), O_RDONLY, "d---------"},
      {"/dev/null", O_RDWR, "Dc---------"},
  };
  const int before = OpenFdCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<base::File> f = OpenFile(c.path, c.flags, 0600);
    ASSERT_FALSE(f.Ok());
    EXPECT_EQ(f.Error().Message(), c.path + ": not a file of data (" + c.kind + ")");
    EXPECT_TRUE(f.Error().Is(ErrNotData()));
  }
  EXPECT_EQ(OpenFdCount(), before);  // every refused descriptor was closed

  // Sockets cannot be opened by path; their status is refused all the same.
  struct stat st {};
  ASSERT_EQ(::stat(At("sock").c_str(), &st), 0);
  EXPECT_EQ(Refuse(st, "s").Message(), "s: not a file of data (S---------)");
  ::close(sock);
  st.st_mode = S_IFBLK | 0660;
  EXPECT_EQ(Refuse(st, "b").Message(), "b: not a file of data (D---------)");
  st.st_mode = S_IFREG | 0777;
  EXPECT_TRUE(Refuse(st, "r").Ok());
  st.st_mode = S_IFLNK | 0777;
  EXPECT_TRUE(Refuse(st, "l").Ok());  // only the five kinds are refused
}

TEST_F(DataFileTest, OpenFailureIsTheSystemError) {
  base::Result<base::File> f = OpenFile(At("missing"), O_RDONLY, 0);
  ASSERT_FALSE(f.Ok());
  EXPECT_EQ(base::ErrnoOf(f.Error()), ENOENT);
  EXPECT_EQ(f.Error().Message(), "open " + At("missing") + ": No such file or directory");
  EXPECT_FALSE(f.Error().Is(ErrNotData()));
}

}  // namespace
}  // namespace datafile
