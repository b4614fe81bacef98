#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "keepawake/host/native_test_util.h"
#include "keepawake/host/probes.h"

namespace keepawake::native {
namespace {

using testing::kNobody;
using testing::kSleep;
using testing::SpawnSleeper;
using testing::StartOf;
using testing::StateOf;

enum : int32_t { kDone = 0, kRefused = 1, kAlreadyStopped = 2, kGone = 4, kNoChange = 5 };

class Signal : public ::testing::Test {
 protected:
  int32_t Send(int32_t stop, int32_t parent = -1, const char* exe = kSleep) {
    return quorGuardSignal(child_.pid(), parent, kNobody, start_, exe, stop);
  }
  base::testing::ChildProcess child_ = SpawnSleeper();
  std::uint64_t start_ = StartOf(child_.pid());
};

TEST_F(Signal, StopAndResumeAreVerified) {
  EXPECT_EQ(Send(0), kDone);  // resuming a running process sends nothing
  EXPECT_NE(StateOf(child_.pid()), 'T');
  EXPECT_EQ(Send(1, ::getpid()), kDone);
  EXPECT_EQ(StateOf(child_.pid()), 'T');
  EXPECT_EQ(Send(1), kAlreadyStopped);
  EXPECT_EQ(Send(0), kDone);
  EXPECT_NE(StateOf(child_.pid()), 'T');
}

TEST_F(Signal, RefusedWithoutAnExactMatch) {
  struct Case {
    const char* name;
    int32_t pid;
    int32_t parent;
    uint32_t uid;
    uint64_t start;
    const char* exe;
  } cases[] = {
      {"root user", child_.pid(), -1, 0, start_, kSleep},
      {"other user", child_.pid(), -1, 1000, start_, kSleep},
      {"other start", child_.pid(), -1, kNobody, start_ + 1, kSleep},
      {"start 0", child_.pid(), -1, kNobody, 0, kSleep},
      {"other parent", child_.pid(), 1, kNobody, start_, kSleep},
      {"parent 0", child_.pid(), 0, kNobody, start_, kSleep},
      {"other executable", child_.pid(), -1, kNobody, start_, "/usr/bin/sleep2"},
      {"executable prefix", child_.pid(), -1, kNobody, start_, "/usr/bin/slee"},
      {"empty executable", child_.pid(), -1, kNobody, start_, ""},
      {"pid 1", 1, -1, 0, StartOf(1), "/sbin/init"},
      {"pid 0", 0, -1, kNobody, start_, kSleep},
      {"process group", -child_.pid(), -1, kNobody, start_, kSleep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorGuardSignal(c.pid, c.parent, c.uid, c.start, c.exe, 1), kRefused) << c.name;
    EXPECT_NE(StateOf(child_.pid()), 'T') << c.name;
  }
}

TEST(SignalRoot, RootOwnedTargetIsRefused) {
  auto root_child = SpawnSleeper(0);
  const std::uint64_t start = StartOf(root_child.pid());
  EXPECT_EQ(quorGuardSignal(root_child.pid(), -1, 0, start, kSleep, 1), kRefused);
  EXPECT_EQ(quorGuardSignal(root_child.pid(), -1, kNobody, start, kSleep, 1), kRefused);
  EXPECT_NE(StateOf(root_child.pid()), 'T');
}

// Traced, the process enters a tracing stop instead of the stopped state.
TEST_F(Signal, StateThatNeverComesAnswers5) {
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child_.pid(), nullptr, nullptr), 0);
  EXPECT_EQ(Send(1), kNoChange);
}

TEST_F(Signal, ProcessThatEndsWhileWaitingAnswers4) {
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child_.pid(), nullptr, nullptr), 0);
  // As soon as the stop arrives, the process is killed.
  std::thread killer([pid = child_.pid()] {
    int status = 0;
    if (::waitpid(pid, &status, __WALL) == pid) ::kill(pid, SIGKILL);
  });
  EXPECT_EQ(Send(1), kGone);
  killer.join();
}

}  // namespace
}  // namespace keepawake::native
