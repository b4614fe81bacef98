#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "keepawake/host/native_test_util.h"
#include "keepawake/host/probes.h"

namespace keepawake::host {
namespace {

using testing::kNobody;
using testing::kSleep;
using testing::SpawnSleeper;
using testing::StartOf;
using testing::StateOf;

using enum SignalOutcome;

class Signal : public ::testing::Test {
 protected:
  SignalOutcome Send(bool stop, int32_t parent = -1, const char* exe = kSleep) {
    return SignalProcess(child_.Pid(), parent, kNobody, start_, exe, stop);
  }
  base::testing::ChildProcess child_ = SpawnSleeper();
  std::uint64_t start_ = StartOf(child_.Pid());
};

TEST_F(Signal, StopAndResumeAreVerified) {
  EXPECT_EQ(Send(false), kDone);  // resuming a running process sends nothing
  EXPECT_NE(StateOf(child_.Pid()), 'T');
  EXPECT_EQ(Send(true, ::getpid()), kDone);
  EXPECT_EQ(StateOf(child_.Pid()), 'T');
  EXPECT_EQ(Send(true), kAlreadyStopped);
  EXPECT_EQ(Send(false), kDone);
  EXPECT_NE(StateOf(child_.Pid()), 'T');
}

TEST_F(Signal, RefusedWithoutAnExactMatch) {
  struct Case {
    const char* name;
    pid_t pid;
    int32_t parent;
    uid_t uid;
    uint64_t start;
    const char* exe;
  } cases[] = {
      {"root user", child_.Pid(), -1, 0, start_, kSleep},
      {"other user", child_.Pid(), -1, 1000, start_, kSleep},
      {"other start", child_.Pid(), -1, kNobody, start_ + 1, kSleep},
      {"start 0", child_.Pid(), -1, kNobody, 0, kSleep},
      {"other parent", child_.Pid(), 1, kNobody, start_, kSleep},
      {"parent 0", child_.Pid(), 0, kNobody, start_, kSleep},
      {"other executable", child_.Pid(), -1, kNobody, start_, "/usr/bin/sleep2"},
      {"executable prefix", child_.Pid(), -1, kNobody, start_, "/usr/bin/slee"},
      {"empty executable", child_.Pid(), -1, kNobody, start_, ""},
      {"pid 1", 1, -1, 0, StartOf(1), "/sbin/init"},
      {"pid 0", 0, -1, kNobody, start_, kSleep},
      {"process group", -child_.Pid(), -1, kNobody, start_, kSleep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignalProcess(c.pid, c.parent, c.uid, c.start, c.exe, true), kRefused) << c.name;
    EXPECT_NE(StateOf(child_.Pid()), 'T') << c.name;
  }
}

TEST(SignalRoot, RootOwnedTargetIsRefused) {
  auto root_child = SpawnSleeper(0);
  const std::uint64_t start = StartOf(root_child.Pid());
  EXPECT_EQ(SignalProcess(root_child.Pid(), -1, 0, start, kSleep, true), kRefused);
  EXPECT_EQ(SignalProcess(root_child.Pid(), -1, kNobody, start, kSleep, true), kRefused);
  EXPECT_NE(StateOf(root_child.Pid()), 'T');
}

// Traced, the process enters a tracing stop instead of the stopped state.
TEST_F(Signal, StateThatNeverComesIsNoChange) {
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child_.Pid(), nullptr, nullptr), 0);
  EXPECT_EQ(Send(true), kNoChange);
}

TEST_F(Signal, ProcessThatEndsWhileWaitingIsGone) {
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child_.Pid(), nullptr, nullptr), 0);
  // As soon as the stop arrives, the process is killed.
  std::thread killer([pid = child_.Pid()] {
    int status = 0;
    if (::waitpid(pid, &status, __WALL) == pid) ::kill(pid, SIGKILL);
  });
  EXPECT_EQ(Send(true), kGone);
  killer.join();
}

}  // namespace
}  // namespace keepawake::host
