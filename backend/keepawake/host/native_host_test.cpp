#include "keepawake/host/native_host.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "keepawake/engine/testing/test_clock.h"
#include "keepawake/host/host_test_support.h"
#include "sysproc/sysproc.h"

namespace keepawake::host {
namespace {

using testing::InstallScript;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// What the fake probes answer; reset by each test's fixture.
struct NativeAnswers {
  // The probe's reading; its settings are the tool's to fill in.
  std::optional<Power> power = [] {
    // Both settings are true here while the tests that check the merge have the tool report other
    // values, so a host that let the probe's values through would be noticed.
    Power p;
    p.Battery = true;
    p.Thermal = 1;
    p.Percent = 55;
    p.SleepDisabled = true;
    p.LowPower = true;
    return p;
  }();
  // An empty table, which is a valid answer; only nullopt means that there is no table.
  std::optional<std::vector<Process>> processes = std::vector<Process>{};
  const char* boot = "boot-1";
  bool alive = true;
  SignalOutcome signal = SignalOutcome::kDone;
  std::string signal_args;
  int signal_calls = 0;
};
NativeAnswers answers;

std::optional<std::string> Text(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// Each method reads `answers` when called, so a test can change an answer after the host has been
// built.
class FakeProbes final : public NativeProbes {
 public:
  std::optional<keepawake::Power> Power() override { return answers.power; }
  std::optional<std::vector<Process>> Processes() override { return answers.processes; }
  std::optional<std::string> BootId() override { return Text(answers.boot); }
  bool PeerAlive(pid_t, uid_t, std::uint64_t) override { return answers.alive; }
  std::optional<gid_t> PeerGid(pid_t, uid_t, std::uint64_t) override { return std::nullopt; }
  SignalOutcome Signal(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                       std::string_view exe, bool stop) override {
    // Counted so that a test can show that a signal was refused before it got to the probe.
    ++answers.signal_calls;
    answers.signal_args = std::to_string(pid) + " " + std::to_string(parent) + " " +
                          std::to_string(uid) + " " + std::to_string(start) + " " +
                          std::string(exe) + " " + std::to_string(stop ? 1 : 0);
    return answers.signal;
  }
};

class NativeHostTest : public ::testing::Test {
 protected:
  // The answers are reset before the host is built, so nothing carries over from an earlier test.
  // The clock is shared with the host, which lets a test move time under it.
  NativeHostTest() {
    answers = NativeAnswers{};
    NativeHostOptions o;
    o.tools.pmset = InstallScript("pmset.sh", dir_.Path(), "pmset");
    o.tools.docker = dir_ / "no-docker";
    o.probes = std::make_shared<FakeProbes>();
    o.clock = clock_;
    o.log = [this](const std::string& line) { logged_.push_back(line); };
    host_ = std::make_unique<NativeHost>(o);
  }
  // One entry for each run of the tool, in order, holding its arguments.
  std::vector<std::string> Runs() const { return Lines(ReadFile(dir_ / "runs")); }
  // The script sources this text, so a state can be assignments such as "sleep=0 low=1" or
  // commands such as "exit 3".
  void SetState(const std::string& s) { WriteFile(dir_ / "state", s); }

  TempDir dir_;
  std::shared_ptr<engine::testing::TestClock> clock_ =
      std::make_shared<engine::testing::TestClock>();
  std::vector<std::string> logged_;
  // Declared last and so destroyed first, while the log's target and the tool's directory still
  // exist.
  std::unique_ptr<NativeHost> host_;
};

TEST_F(NativeHostTest, PowerMergesToolSettingsIntoNativeReading) {
  SetState("sleep=0 low=1");
  base::Result<Power> p = host_->Power();
  ASSERT_TRUE(p.Ok()) << p.Error().Message();
  // The native text's own sleep and low-power keys do not count.
  EXPECT_FALSE(p->SleepDisabled);
  EXPECT_EQ(p->LowPower, true);
  EXPECT_EQ(p->Percent, 55);
  EXPECT_TRUE(p->Battery);
  EXPECT_FALSE(p->Charging);
  EXPECT_EQ(p->Thermal, 1);
  // The fake never sets the lid, and the merge must leave such a field empty rather than turn it
  // into false.
  EXPECT_EQ(p->LidClosed, std::nullopt);
}

TEST_F(NativeHostTest, PowerReadsToolAtMostOncePerFiveSeconds) {
  ASSERT_TRUE(host_->Power().Ok());
  // Just short of the limit: the second reading adds no runs, so the list below still holds only
  // the first pair.
  clock_->Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(host_->Power().Ok());
  EXPECT_EQ(Runs(), (std::vector<std::string>{"-g live", "-g custom"}));
  clock_->Advance(std::chrono::milliseconds(1));  // 5 s after the reading
  ASSERT_TRUE(host_->Power().Ok());
  // At exactly 5 s the reading is stale and both settings are read again: 2 + 2 runs.
  EXPECT_EQ(Runs().size(), 4u);
}

TEST_F(NativeHostTest, MutationMakesNextReadingFresh) {
  base::Result<Power> before = host_->Power();
  ASSERT_TRUE(before.Ok());
  EXPECT_FALSE(before->SleepDisabled);
  // The clock stands still in this test, so only the change itself can make the next reading
  // fresh.
  ASSERT_TRUE(host_->SetSleep(true).Ok()) << "set sleep";
  base::Result<Power> after = host_->Power();
  ASSERT_TRUE(after.Ok());
  EXPECT_TRUE(after->SleepDisabled);
  ASSERT_TRUE(host_->SetLowPower(true).Ok());
  EXPECT_EQ(host_->Power()->LowPower, true);
  EXPECT_EQ(Runs(),
            (std::vector<std::string>{"-g live", "-g custom", "-a disablesleep 1", "-g live",
                                      "-g custom", "-b lowpowermode 1", "-g live", "-g custom"}));
  host_->InvalidatePower();
  ASSERT_TRUE(host_->Power().Ok());
  // Eight runs so far, plus the two of a reading that InvalidatePower alone made necessary.
  EXPECT_EQ(Runs().size(), 10u);
}

TEST_F(NativeHostTest, FailedMutationStillInvalidates) {
  ASSERT_TRUE(host_->Power().Ok());
  SetState("exit 3");  // the script sources it: the change fails
  EXPECT_FALSE(host_->SetSleep(true).Ok());
  // Stands for a change that took effect although its run failed; a host that kept its cache would
  // still answer false here.
  WriteFile(dir_ / "state", "sleep=1 low=0");
  EXPECT_TRUE(host_->Power()->SleepDisabled);
}

TEST_F(NativeHostTest, FailingReadKeepsCacheAsItWas) {
  ASSERT_TRUE(host_->Power().Ok());  // sleep 0 at t0
  clock_->Advance(std::chrono::seconds(5));
  SetState("sleep=1 low=0");
  // The live read now succeeds with sleep=1 and only the custom read fails, so a host that stored
  // each value as it came would be left with a mixed cache.
  WriteFile(dir_ / "fail-custom", "");
  base::Result<Power> failed = host_->Power();
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(sysproc::KindOf(failed.Error()), sysproc::FailureKind::kExit);
  EXPECT_EQ(Runs().size(), 4u);

  // Still the reading of t0: served from the cache when t0 is recent.
  clock_->Advance(std::chrono::seconds(-1));
  // The clock is now 4 s past t0, so the cache counts as recent again and shows what the failed
  // refresh left in it.
  base::Result<Power> cached = host_->Power();
  ASSERT_TRUE(cached.Ok());
  EXPECT_FALSE(cached->SleepDisabled);
  EXPECT_EQ(Runs().size(), 4u);

  // Once due, both reads are retried.
  clock_->Advance(std::chrono::seconds(1));
  ::unlink((dir_ / "fail-custom").c_str());
  // Back at 5 s the cache is due, and the run count goes from 4 to 6.
  base::Result<Power> fresh = host_->Power();
  ASSERT_TRUE(fresh.Ok());
  EXPECT_TRUE(fresh->SleepDisabled);
  EXPECT_EQ(Runs().size(), 6u);
}

TEST_F(NativeHostTest, BadLiveOutputOrFailedLiveReadFails) {
  WriteFile(dir_ / "fail-live", "");
  base::Result<Power> p = host_->Power();
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(Runs(), std::vector<std::string>{"-g live"});  // custom is not read

  ::unlink((dir_ / "fail-live").c_str());
  SetState("sleep=yes");
  p = host_->Power();
  ASSERT_FALSE(p.Ok());
  // The parser's own message reaches the caller unchanged, with the bad value quoted.
  EXPECT_EQ(p.Error().Message(), "pmset SleepDisabled value \"yes\" is invalid");
}

// A failed run is logged with what the tool itself said first, escaped and
// bounded; the error the engine gets is the run's own, unchanged.
TEST_F(NativeHostTest, AFailedRunIsLoggedWithTheToolsFirstLine) {
  const std::string tool = dir_ / "pmset";
  // `error` is the message the engine gets and `line` the one line the log gets, so each case
  // checks that the tool's text appears only in the log.
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    std::string state;  // sourced by the tool
    std::string error;
    std::string line;
  };
  auto set_sleep = [&] { return host_->SetSleep(true); };
  auto power = [&] { return host_->Power().Error(); };
  // The cases cover an exit status, a signal and output that cannot be used. The long one writes
  // 1000 bytes, of which 240 are kept and marked as cut; the one with control characters shows
  // them escaped and its second line dropped.
  const std::vector<Case> cases = {
      {"a reading", power,
       "echo 'pmset: open /etc/systemd/sleep.conf.d: Function not implemented' >&2; exit 1",
       tool + " exited with status 1",
       "the power tool failed: " + tool +
           " -g live exited with status 1: \"pmset: open /etc/systemd/sleep.conf.d: Function not "
           "implemented\""},
      {"a change, control characters", set_sleep,
       "printf 'bad\\033]0;title\\007\\r line\\nsecond line\\n' >&2; exit 3",
       tool + " exited with status 3",
       "the power tool failed: " + tool +
           " -a disablesleep 1 exited with status 3: \"bad\\x1b]0;title\\a\\r line\""},
      {"a long line", set_sleep, "head -c 1000 /dev/zero | tr '\\0' x >&2; exit 4",
       tool + " exited with status 4",
       "the power tool failed: " + tool + " -a disablesleep 1 exited with status 4: \"" +
           std::string(240, 'x') + "\" (cut)"},
      {"nothing said", set_sleep, "exit 5", tool + " exited with status 5",
       "the power tool failed: " + tool + " -a disablesleep 1 exited with status 5"},
      {"killed", set_sleep, "kill -9 $$", tool + " killed by signal 9",
       "the power tool failed: " + tool + " -a disablesleep 1 was killed by signal 9"},
      {"an unusable reading", power, "sleep=maybe",
       "pmset SleepDisabled value \"maybe\" is invalid",
       "the power tool's reading " + tool +
           " -g live is unusable: pmset SleepDisabled value \"maybe\" is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    logged_.clear();
    // Without this a reading could be answered from the cache, and the case's tool state would
    // never be used.
    host_->InvalidatePower();
    EXPECT_EQ(c.run().Message(), c.error);
    // Comparing the whole list also proves that a failure is logged once and not again by a caller
    // further up.
    EXPECT_EQ(logged_, std::vector<std::string>{c.line});
  }
  SetState("sleep=0 low=0");
  logged_.clear();
  // Runs that succeed must leave the log empty, for a reading and for a change alike.
  ASSERT_TRUE(host_->Power().Ok());
  ASSERT_TRUE(host_->SetSleep(false).Ok());
  EXPECT_TRUE(logged_.empty());
}

TEST_F(NativeHostTest, OneLimitCoversBothReads) {
  // Each read alone is within 5 s; together they are not.
  WriteFile(dir_ / "slow", "3");
  auto begin = std::chrono::steady_clock::now();
  // With 3 s for each read, the second starts with about 2 s of the shared 5 s left and is killed.
  // Had each read its own limit, both would succeed.
  base::Result<Power> p = host_->Power();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(sysproc::KindOf(p.Error()), sysproc::FailureKind::kKilled);
  // Far above the limit, so a loaded machine still passes while a run that is never stopped fails.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(NativeHostTest, HungMutationIsKilledAndInvalidates) {
  ASSERT_TRUE(host_->Power().Ok());
  WriteFile(dir_ / "hang", "");
  // Takes the full limit in real time, since the test clock does not drive the run's timeout.
  base::Error err = host_->SetSleep(true);
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(sysproc::KindOf(err), sysproc::FailureKind::kKilled);
  ::unlink((dir_ / "hang").c_str());
  ASSERT_TRUE(host_->Power().Ok());
  // Two runs for the first reading, one for the killed change and two for the reading after it.
  EXPECT_EQ(Runs().size(), 5u);  // read again after the failed change
}

TEST_F(NativeHostTest, MutationEnvironmentGoesThroughTheContract) {
  ::setenv("NODE_OPTIONS", "--inspect", 1);
  ASSERT_TRUE(host_->Power().Ok());
  // The result is checked only after the variable is removed, so a failed change does not leave it
  // set for later tests.
  base::Error err = host_->SetSleep(false);
  ::unsetenv("NODE_OPTIONS");
  ASSERT_TRUE(err.Ok());
  // Reads keep the daemon's environment; the change runs without NODE_OPTIONS.
  EXPECT_EQ(Runs(),
            (std::vector<std::string>{"-g live NODE_OPTIONS=--inspect",
                                      "-g custom NODE_OPTIONS=--inspect", "-a disablesleep 0"}));
}

TEST_F(NativeHostTest, NativeNullIsUnavailable) {
  answers.power = std::nullopt;
  answers.processes = std::nullopt;
  answers.boot = nullptr;
  base::Result<Power> p = host_->Power();
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.Error().Message(), "native-unavailable");
  EXPECT_EQ(host_->Processes().Error().Message(), "native-unavailable");
  EXPECT_EQ(host_->BootID().Error().Message(), "native-unavailable");
  EXPECT_EQ(ReadFile(dir_ / "runs"), "");  // no tool run without a native reading
}

TEST_F(NativeHostTest, BootIDPassesTheText) { EXPECT_EQ(*host_->BootID(), "boot-1"); }

TEST_F(NativeHostTest, ProcessesPassTheProbesRows) {
  EXPECT_TRUE(host_->Processes()->empty());
  Process p;
  p.PID = 42;
  p.Bundle = "org.example.app";
  p.Stopped = true;
  // The host passes rows on as they are, so one row with a few fields set is enough to compare by
  // equality.
  answers.processes = std::vector<Process>{p};
  base::Result<std::vector<Process>> rows = host_->Processes();
  ASSERT_TRUE(rows.Ok()) << rows.Error().Message();
  EXPECT_EQ(*rows, std::vector<Process>{p});
}

TEST_F(NativeHostTest, PeerAliveAsTheProbeAnswers) {
  const engine::Peer peer{501, 42, 7, true};
  for (bool alive : {true, false}) {
    answers.alive = alive;
    EXPECT_EQ(host_->PeerAlive(peer), alive);
  }
  answers.alive = true;
  // Cut to 32 bits this pid would be 42, which the fake reports alive, so false can only come from
  // the host's own range check.
  EXPECT_FALSE(host_->PeerAlive(engine::Peer{501, std::int64_t{1} << 32 | 42, 7, true}));
}

TEST_F(NativeHostTest, SignalPassesTheRowAndChecksTheAnswer) {
  Process p;
  p.PID = 42;
  p.Parent = 7;
  p.UID = 501;
  p.Start = 99;
  p.Executable = "/opt/app/bin/app";
  EXPECT_TRUE(host_->Signal(p, true).Ok());
  // The fields are pid, parent, user, start, executable and 1 for stop; a swapped pair of numbers
  // would show up here.
  EXPECT_EQ(answers.signal_args, "42 7 501 99 /opt/app/bin/app 1");
  using enum SignalOutcome;
  // The five outcomes differ for the probe but give the caller the same error. Calling with stop
  // off also shows that the flag is passed through as 0.
  for (SignalOutcome unconfirmed : {kRefused, kAlreadyStopped, kNotSent, kGone, kNoChange}) {
    answers.signal = unconfirmed;
    base::Error err = host_->Signal(p, false);
    EXPECT_EQ(err.Message(), "process-signal-unverified") << static_cast<int>(unconfirmed);
    EXPECT_EQ(answers.signal_args, "42 7 501 99 /opt/app/bin/app 0");
  }

  // Values the probe cannot carry faithfully are refused unsent.
  answers.signal = kDone;
  // The fake would answer kDone from here on, so an error together with an unchanged call count
  // proves that the host refused by itself.
  int calls = answers.signal_calls;
  Process wide = p;
  wide.PID = std::int64_t{1} << 32 | 42;
  Process cut = p;
  // The length is given because the literal would otherwise end at its NUL: 8 bytes before it, the
  // NUL and 2 after make 11.
  cut.Executable = std::string("/opt/app\0/x", 11);
  EXPECT_EQ(host_->Signal(wide, true).Message(), "process-signal-unverified");
  EXPECT_EQ(host_->Signal(cut, true).Message(), "process-signal-unverified");
  EXPECT_EQ(answers.signal_calls, calls);
}

// The power-tool stand-in itself, run from a directory that holds its state.
TEST(NativeHostStandIn, ChangesAreReadBackFresh) {
  TempDir dir{0755};
  testing::ScopedChdir in_dir(dir.Path());
  NativeHostOptions o;
  o.tools.pmset = PMSET_TOOL;
  o.probes = std::make_shared<FakeProbes>();
  NativeHost host(o);
  base::Result<Power> p = host.Power();
  ASSERT_TRUE(p.Ok()) << p.Error().Message();
  EXPECT_FALSE(p->SleepDisabled);
  EXPECT_EQ(p->LowPower, false);
  ASSERT_TRUE(host.SetSleep(true).Ok());
  ASSERT_TRUE(host.SetLowPower(true).Ok());
  // No clock is given, so the system clock is used; the values can be current even within 5 s
  // because each change dropped the cache.
  p = host.Power();
  ASSERT_TRUE(p.Ok()) << p.Error().Message();
  EXPECT_TRUE(p->SleepDisabled);
  EXPECT_EQ(p->LowPower, true);
  EXPECT_EQ(ReadFile("settings"), "SleepDisabled 1\nlowpowermode 1\n");
  ASSERT_TRUE(host.SetSleep(false).Ok());
  EXPECT_FALSE(host.Power()->SleepDisabled);
}

// Runs `body` in a child process that dropped to the user nobody; its exit
// status is the body's answer.
int AsNobody(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: groups and group id go first, because once the user id is dropped the
    // process may no longer change them. If a step fails, the body does not run and the child
    // reports 1. Leaving through _exit keeps the child from running the test program's exit
    // handlers.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
              ::setresuid(65534, 65534, 65534) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status, which is 0 only when the child exited normally with 0; a child killed by
  // a signal gives another value.
  return status;
}

TEST_F(NativeHostTest, ChangesNeedRoot) {
  // Dropping to another user in the child needs root to begin with.
  ASSERT_EQ(::geteuid(), 0u) << "tests run as root";
  // Checks made in the child would not be counted by the parent's test run, so the body joins them
  // into one bool that travels back as the exit status.
  int status = AsNobody([&] {
    return host_->SetSleep(true).Message() == "privileged-helper-required" &&
           host_->SetLowPower(false).Message() == "privileged-helper-required" &&
           host_->DockerIdle(engine::Peer{65534, ::getpid(), 1, true}).Error().Message() ==
               "container-status-unverified";
  });
  EXPECT_EQ(status, 0);
  // Nothing was recorded, so both changes were refused before the tool was started.
  EXPECT_EQ(ReadFile(dir_ / "runs"), "");
}

}  // namespace
}  // namespace keepawake::host
