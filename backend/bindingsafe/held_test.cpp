#include "bindingsafe/held.h"

#include <gtest/gtest.h>

namespace bindingsafe {
namespace {

TEST(Held, UnlockEarlyThenReleaseIsSafe) {
  std::mutex mu;
  {
    Held h = Hold(mu);
    EXPECT_TRUE(h.IsHeld());
    EXPECT_FALSE(mu.try_lock());
    h.Unlock();
    EXPECT_FALSE(h.IsHeld());
    ASSERT_TRUE(mu.try_lock());  // really unlocked
    mu.unlock();
    h.Release();  // no second unlock
  }
  { Held h = Hold(mu); }  // released on the way out
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(Held, MovedFromDoesNotUnlock) {
  std::mutex mu;
  Held a = Hold(mu);
  Held b = std::move(a);
  a.Release();  // NOLINT(bugprone-use-after-move): the moved-from state is under test
  EXPECT_FALSE(mu.try_lock());
  b.Unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(HeldDeathTest, SecondUnlockStopsTheProcess) {
  std::mutex mu;
  EXPECT_DEATH(
      {
        Held h = Hold(mu);
        h.Unlock();
        h.Unlock();
      },
      "bindingsafe: Unlock of a Held lock that is not held");
}

}  // namespace
}  // namespace bindingsafe
