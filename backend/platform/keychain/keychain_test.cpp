#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using keychain::ErrNotFound;
using keychain::KernelKeychain;

// Runs `body` in a child process (as `uid` unless negative); its exit status.
int InChild(int uid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid >= 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KernelKeychainTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(chain_.Remove(service_, account_).Ok()); }

  KernelKeychain chain_;
  const std::string service_ = "com.example.keychain-test." + std::to_string(::getpid());
  const std::string account_ = std::string(64, 'a') + "/Phone Hotspot";
};

TEST_F(KernelKeychainTest, UpdateOrAddThenRead) {
  EXPECT_TRUE(chain_.Read(service_, account_).Error().Is(ErrNotFound()));
  EXPECT_TRUE(chain_.Update(service_, account_, "first pass").Is(ErrNotFound()));
  ASSERT_TRUE(chain_.Add(service_, account_, "first pass").Ok());
  ASSERT_EQ(chain_.Read(service_, account_).Value(), "first pass");
  ASSERT_TRUE(chain_.Update(service_, account_, "second pass").Ok());
  EXPECT_EQ(chain_.Read(service_, account_).Value(), "second pass");
  // Another account of the same service is another item.
  EXPECT_TRUE(chain_.Read(service_, account_ + "x").Error().Is(ErrNotFound()));
}

TEST_F(KernelKeychainTest, ItemsOutliveTheProcessAndStayWithTheirUser) {
  // Written by one process, read by another of the same user.
  ASSERT_EQ(
      InChild(-1,
              [&] { return !KernelKeychain().Add(service_, account_, "pw-123456").Ok() ? 1 : 0; }),
      0);
  EXPECT_EQ(chain_.Read(service_, account_).Value(), "pw-123456");
  // Another user finds nothing.
  EXPECT_EQ(InChild(65534,
                    [&] {
                      auto r = KernelKeychain().Read(service_, account_);
                      return !r.Ok() && r.Error().Is(ErrNotFound()) ? 0 : 1;
                    }),
            0);
}

TEST(ItemDescription, RefusesAmbiguousNames) {
  EXPECT_EQ(keychain::ItemDescription("svc", "scope/ssid:x").Value(), "svc:scope/ssid:x");
  for (auto [service, account] : {std::pair{"", "a"}, {"a:b", "a"}, {"svc", "tab\there"}})
    EXPECT_FALSE(keychain::ItemDescription(service, account).Ok()) << service << account;
  KernelKeychain chain;
  EXPECT_FALSE(chain.Read("", "a").Error().Is(ErrNotFound()));
}

}  // namespace
