// The client bridge and guardctl against the real sandboxed daemon: the
// daemon as a root process, the clients as `nobody`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "keepawake/daemon/daemon_test_support.h"

namespace guardtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::Reset();
    StartDaemon();
  }
  void StartDaemon() {
    // A killed daemon's sockets stay behind; only the new ones may count.
    fs::remove(Sandbox::ServiceSocket(false));
    fs::remove(Sandbox::ServiceSocket(true));
    daemon_ = Proc::Spawn({GUARD_TEST_DAEMON});
    ASSERT_TRUE(Eventually([] { return fs::exists(Sandbox::ServiceSocket(true)); }, 20s))
        << daemon_.Errors();
  }
  // One request through the probe's bridge; its answer.
  json Ask(Proc& probe, const json& request) {
    probe.WriteLine(request.dump());
    auto line = probe.ReadUntil(IsReply, 20s);
    return line ? Payload(*line) : json(json::value_t::discarded);
  }
  static json Status(const json& reply) { return reply.value("status", json::object()); }

  Proc daemon_;
};

TEST_F(ClientEndToEnd, GuardctlHoldsWhileItsCommandRuns) {
  Proc hold = Proc::Spawn({GUARDCTL, "hold", "90s", "--", "sleep", "2"}, {kNobody});
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == true; }, 10s));
  auto status = hold.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hold.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);

  Proc check = Proc::Spawn({GUARDCTL, "--json", "status"}, {kNobody});
  auto line = check.ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << check.Errors();
  json reply = json::parse(*line);
  EXPECT_EQ(reply["status"]["phase"], "off");
  EXPECT_EQ(reply["status"]["reason"], "user-ended");

  // The command's failure is guardctl's, and the lease still ends.
  Proc failing = Proc::Spawn({GUARDCTL, "hold", "90s", "--", "sh", "-c", "exit 3"}, {kNobody});
  status = failing.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

TEST_F(ClientEndToEnd, GuardctlEndsTheLeaseOnInterrupt) {
  Proc hold = Proc::Spawn({GUARDCTL, "--json", "hold", "10m"}, {kNobody});
  auto started = hold.ReadLine(20s);
  ASSERT_TRUE(started.has_value()) << hold.Errors();
  EXPECT_EQ(json::parse(*started)["status"]["phase"], "running");
  hold.Signal(SIGINT);
  auto status = hold.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hold.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

TEST_F(ClientEndToEnd, BridgeFollowsTheDaemon) {
  Proc probe = Proc::Spawn({GUARD_PROBE}, {kNobody});
  json reply = Ask(probe, {{"method", "status"}});
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(Status(reply)["phase"], "off");

  reply = Ask(probe, {{"method", "start"},
                      {"config", {{"seconds", 600}, {"lowPowerFloor", 20}, {"endFloor", 10},
                                  {"apps", json::array()}}}});
  ASSERT_EQ(reply["error"], "") << reply;
  EXPECT_EQ(Status(reply)["phase"], "running");
  EXPECT_EQ(Status(reply)["owned"], true);
  const std::string session = Status(reply)["sessionId"];
  const std::uint64_t started = Status(reply)["revision"];

  // The tick pushes reach the cache without any call.
  EXPECT_TRUE(Eventually(
      [&] { return Status(Ask(probe, {{"method", "cached-status"}}))["revision"] > started + 3; },
      10s));

  // Legacy calls go out on the plain service, rewritten: "recover" reaches
  // the engine (another process's view: the owner lives), "legacy-status"
  // reads without touching the cache.
  json legacy = Ask(probe, {{"method", "legacy-recover"}, {"sessionId", session}});
  EXPECT_EQ(legacy["error"], "another-owner") << legacy;
  legacy = Ask(probe, {{"method", "legacy-status"}});
  EXPECT_EQ(legacy["error"], "") << legacy;
  EXPECT_EQ(Status(legacy)["phase"], "running");

  // The daemon dies: the cache says so, and the lease awaits recovery.
  daemon_.Signal(SIGKILL);
  ASSERT_TRUE(daemon_.Wait(10s).has_value());
  EXPECT_TRUE(Eventually(
      [&] {
        return Status(Ask(probe, {{"method", "cached-status"}}))["reason"] == "helper-disconnected";
      },
      10s));
  json cached = Ask(probe, {{"method", "cached-status"}});
  EXPECT_EQ(Status(cached)["phase"], "recovery-needed");
  EXPECT_EQ(Status(cached)["sessionId"], session);
  EXPECT_EQ(cached["error"], "helper-disconnected");

  // A new daemon: the next call opens a new connection, whose first reply
  // is taken whatever its revision.
  StartDaemon();
  reply = Ask(probe, {{"method", "status"}});
  EXPECT_EQ(reply["error"], "") << reply;
  EXPECT_NE(Status(reply)["reason"], "helper-disconnected");
  EXPECT_LT(Status(reply)["revision"].get<std::uint64_t>(), started + 3);

  // The restarted daemon restores what it did on its first tick.
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == false; }, 10s));
}

}  // namespace
}  // namespace guardtest
