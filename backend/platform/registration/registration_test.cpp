/*
 * Exercises the status lookup against a real temporary directory and a really bound socket,
 * changing owner and mode between calls so that each expected answer follows from one condition.
 * The fixture makes a fresh directory for each test and removes it with its contents afterwards.
 * The process must run as root: the socket and directory get their owner from it, and it has to
 * give the socket away and take it back.
 */
#include "platform/registration/registration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using registration::Status;

class PublishedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/registration-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700; 0755 still has no write bit for group or
    // others, so the lookup accepts it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    fs::remove_all(dir_);
  }
  // Binding alone creates the socket's directory entry. Nothing listens on it, because the lookup
  // examines just the file type and owner.
  void Publish(const std::string& name) {
    sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/" + name;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  std::string dir_;
  int sock_ = -1;
};

TEST_F(PublishedTest, EnabledOnlyWhileRootPublishedTheSocket) {
  const std::string name = "com.example.service";
  EXPECT_EQ(registration::PublishedStatus(dir_, name), Status::kNotFound);
  Publish(name);
  EXPECT_EQ(registration::PublishedStatus(dir_, name), Status::kEnabled);
  EXPECT_EQ(registration::PublishedService(dir_, name)->Status(), Status::kEnabled);

  // A socket of another user, or in a directory others may write, does not count.
  ASSERT_EQ(::chown((dir_ + "/" + name).c_str(), 65534, 65534), 0);
  EXPECT_EQ(registration::PublishedStatus(dir_, name), Status::kNotFound);
  // Ownership is restored first, so that the directory's mode is the sole reason for the next
  // kNotFound.
  ASSERT_EQ(::chown((dir_ + "/" + name).c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(registration::PublishedStatus(dir_, name), Status::kNotFound);
}

TEST_F(PublishedTest, NotASocketOrNotAPlainNameIsNotFound) {
  std::ofstream(dir_ + "/file") << "x";
  fs::create_symlink(dir_ + "/file", dir_ + "/link");
  // The first two names exist but are no sockets, the link being judged itself and not its target.
  // The other three are turned down before the directory is opened.
  for (const char* name : {"file", "link", "", "..", "a/b"})
    EXPECT_EQ(registration::PublishedStatus(dir_, name), Status::kNotFound) << name;
  EXPECT_EQ(registration::PublishedStatus(dir_ + "/missing", "file"), Status::kNotFound);
}

TEST_F(PublishedTest, RegisteringIsLeftToTheSystem) {
  auto manager = registration::PublishedService(dir_, "svc");
  EXPECT_TRUE(manager->Register().Is(registration::ErrUseSystemManager()));
  EXPECT_TRUE(manager->OpenApprovalSettings().Is(registration::ErrUseSystemManager()));
}

}  // namespace
