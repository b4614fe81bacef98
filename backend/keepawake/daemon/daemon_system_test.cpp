// The daemon with the power tool's system back end over a fixture root: a
// lease holds sleep off through a real systemd sleep drop-in, which systemd's
// own reader sees, and which is gone after the lease ends, after an orderly
// stop, and after a crash once the daemon has started again.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keepawake/daemon/daemon_fixture.h"

namespace keepawake::daemon::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSysroot = GUARD_TEST_SYSROOT;
const fs::path kDropin = kSysroot / fs::path(GUARD_TEST_SLEEP_DROPIN).relative_path();

// The fixture root: systemd's main sleep.conf, sleep allowed; no platform profile.
void FreshSysroot() {
  fs::remove_all(kSysroot);
  fs::create_directories(kSysroot / "etc/systemd");
  std::ofstream(kSysroot / "etc/systemd/sleep.conf") << "[Sleep]\n#AllowSuspend=yes\n";
}

// What systemd's reader shows of the fixture's sleep configuration.
std::string SystemdSleepConfig() {
  Finished f = RunToEnd({"/usr/bin/systemd-analyze", "cat-config", "--no-pager",
                         "--root=" + kSysroot.string(), "systemd/sleep.conf"});
  EXPECT_EQ(f.Code(), 0) << f.err;
  return f.out;
}

// Whether guard's drop-in is in force, as systemd reads the configuration.
bool SystemdForbidsSuspend() {
  const std::string conf = SystemdSleepConfig();
  const std::string header = "# " + kDropin.string();  // shown with the root
  auto at = conf.find(header);
  return at != std::string::npos && conf.find("AllowSuspend=no", at) != std::string::npos;
}

class SystemBackEnd : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    FreshSysroot();
  }
  void TearDown() override { fs::remove_all(kSysroot); }

  void Start() { StartDaemon(GUARD_TEST_DAEMON_SYSTEM); }

  // A lease from a new owner: the drop-in is there and in force.
  std::string Hold(Proc& owner) {
    const std::string session = StartLease(owner);
    EXPECT_FALSE(session.empty());
    EXPECT_TRUE(fs::is_regular_file(kDropin));
    EXPECT_TRUE(SystemdForbidsSuspend()) << SystemdSleepConfig();
    return session;
  }
};

TEST_F(SystemBackEnd, ALeaseHoldsSleepThroughTheDropinUntilItEnds) {
  Start();
  Proc owner = Client({"--stdin"});
  const std::string session = Hold(owner);
  owner.WriteLine(EndRequest(session));
  auto line = owner.ReadUntil(IsReply, 15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(Payload(*line)["status"]["phase"], "off") << *line;
  EXPECT_FALSE(fs::exists(kDropin));
  EXPECT_FALSE(SystemdForbidsSuspend());
}

// A lease the power tool cannot start is refused, and the daemon's log says
// why in the tool's own words.
TEST_F(SystemBackEnd, ALeaseRefusedByThePowerToolIsLoggedWithItsCause) {
  fs::create_directories(kSysroot / "etc/systemd");
  fs::create_symlink("sleep.conf.d", kSysroot / "etc/systemd/sleep.conf.d");  // a loop
  Start();
  Proc owner = Client({"--stdin"});
  owner.WriteLine(StartRequest());
  auto line = owner.ReadUntil(IsReply, 15s);
  ASSERT_TRUE(line);
  EXPECT_NE(Payload(*line)["error"], "") << *line;
  EXPECT_EQ(Payload(*line)["status"]["phase"], "off") << *line;
  EXPECT_TRUE(fs::is_symlink(kSysroot / "etc/systemd/sleep.conf.d"));  // nothing written
  // One line: the command, how it failed, and what the tool said first.
  const std::string cause = " -g live exited with status 1: \"pmset: open " + kSysroot.string() +
                            "/etc/systemd/sleep.conf.d: Too many levels of symbolic links\"";
  auto logged = [&] {
    const std::string log = daemon_.Errors();
    const auto at = log.find("guard: the power tool failed: ");
    if (at == std::string::npos) return std::string();
    return log.substr(at, log.find('\n', at) - at);
  };
  EXPECT_TRUE(Eventually([&] { return logged().find(cause) != std::string::npos; }, 5s))
      << daemon_.Errors();
  EXPECT_TRUE(logged().size() >= cause.size() &&
              logged().substr(logged().size() - cause.size()) == cause)
      << daemon_.Errors();
}

TEST_F(SystemBackEnd, AnOrderlyStopRemovesTheDropin) {
  Start();
  Proc owner = Client({"--stdin"});
  Hold(owner);
  daemon_.Signal(SIGTERM);
  auto status = daemon_.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon_.Errors();
  EXPECT_FALSE(fs::exists(kDropin));
  EXPECT_FALSE(SystemdForbidsSuspend());
}

TEST_F(SystemBackEnd, AfterACrashTheNextStartRemovesTheDropin) {
  Start();
  Proc owner = Client({"--stdin"});
  Hold(owner);
  daemon_.Signal(SIGKILL);
  ASSERT_TRUE(daemon_.Wait(10s));
  // Like the setting it stands for, the drop-in outlives the daemon.
  EXPECT_TRUE(fs::exists(kDropin));
  EXPECT_TRUE(SystemdForbidsSuspend());

  Start();
  EXPECT_TRUE(Eventually([] { return !fs::exists(kDropin); }, 15s)) << daemon_.Errors();
  EXPECT_FALSE(SystemdForbidsSuspend());
}

TEST_F(SystemBackEnd, SomeoneDeletingTheDropinEndsTheLease) {
  Start();
  Proc owner = Client({"--stdin"});
  Hold(owner);
  fs::remove(kDropin);
  auto push = PushWhere(
      owner, [](const nlohmann::json& s) { return s["phase"] == "off"; }, 20s);
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["status"]["reason"], "external-change");
  EXPECT_TRUE(Eventually(
      [&] { return daemon_.Errors().find("guard: external change: ") != std::string::npos; }, 5s))
      << daemon_.Errors();
}

}  // namespace
}  // namespace keepawake::daemon::testing
