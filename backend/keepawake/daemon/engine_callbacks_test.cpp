// The service callbacks over an engine on a fake machine. The engine can be
// installed once per process, so the installed part is one test.
// The engine side of the daemon over an engine on a fake machine, with the
// service stood in for by a recorder. ServeDaemon runs once per process, so
// its part is one test.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "keepawake/daemon/engine_callbacks.h"
#include "keepawake/daemon/testing/recording_push.h"
#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/protocol/settings.h"

namespace keepawake::daemon {
namespace {

using testing::Notification;

nlohmann::json StatusOf(const Notification& n) {
  return nlohmann::json::parse(n.json).at("status");
}

// The service as ServeDaemon sees it: serving runs `body` and then "ends".
class FakeServer : public Server {
 public:
  void quorGuardNotify(EncodedReply reply, const engine::Peer& to) override {
    recorded.quorGuardNotify(std::move(reply), to);
  }
  bool Flush(std::chrono::milliseconds limit) override { return recorded.Flush(limit); }
  std::string quorGuardServe(EngineSide& engine) override {
    ++serve_calls;
    if (body) body(engine);
    return "";
  }
  testing::RecordingPush recorded;
  std::function<void(EngineSide&)> body;
  int serve_calls = 0;
};

TEST(AppVersion, IsTheDaemonVersion) { EXPECT_EQ(daemonVersion(), settings::Version()); }

TEST(LidReadings, KeepOnlyTheLatestReadingOfAnIssuedHandle) {
  LidReadings readings;
  EXPECT_FALSE(readings.Take().has_value());
  quorGuardLidEvent(readings.Handle(), 1);
  quorGuardLidEvent(readings.Handle(), 0);
  auto taken = readings.Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, std::optional<bool>(false));
  EXPECT_FALSE(readings.Take().has_value());

  quorGuardLidEvent(readings.Handle(), -3);
  taken = readings.Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->has_value());  // unknown

  // A handle that was never issued (or has gone) is ignored.
  std::uintptr_t gone;
  {
    LidReadings other;
    gone = other.Handle();
  }
  quorGuardLidEvent(gone, 1);
  quorGuardLidEvent(12345, 1);
  EXPECT_FALSE(readings.Take().has_value());
}

TEST(LidReadings, SinkReachesTheReadingsWhileTheyLive) {
  std::function<void(std::optional<bool>)> sink;
  {
    LidReadings readings;
    sink = readings.Sink();
    sink(true);
    sink(std::nullopt);
    auto taken = readings.Take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, std::nullopt);
  }
  sink(false);  // its readings are gone: dropped
  LidReadings other;
  EXPECT_FALSE(other.Take().has_value());
}

class ServiceCallbacks : public engine::testing::EngineFixture {};

TEST_F(ServiceCallbacks, ServedEngineTicksAndEndsLeasesOfEndedConnections) {
  FakeServer server;
  engine::Engine* installed = nullptr;
  std::string session;
  std::vector<Notification>& pushes = server.recorded.notifications;
  server.body = [&](EngineSide& side) {
    EXPECT_EQ(side.quorGuardAppVersion(), settings::Version());

    // A tick without a lease is still pushed, to the all-zero peer.
    side.quorGuardTick();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].to, engine::Peer{});
    EXPECT_EQ(StatusOf(pushes[0]).at("phase"), "off");

    engine::StatusResult started = installed->Start(owner_, engine::testing::DefaultConfig());
    ASSERT_TRUE(started.error.Ok()) << started.error.Message();
    session = started.status.SessionID;

    // With a lease the tick's push goes to its owner.
    pushes.clear();
    side.quorGuardTick();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].to, owner_);
    EXPECT_EQ(StatusOf(pushes[0]).at("phase"), "running");

    // A connection of the owner that did not start the lease, or another
    // process, leaves it alone; each still ticks and pushes.
    pushes.clear();
    engine::Peer other = owner_;
    other.PID = 999;
    engine::Peer plain = owner_;
    plain.Pre = false;
    side.quorGuardDisconnect(owner_, "");
    side.quorGuardDisconnect(other, session);
    side.quorGuardDisconnect(plain, session);
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(installed->Snapshot(owner_).Phase, Phase::kRunning);

    // The connection that started it ends it; the status goes to the zero peer.
    pushes.clear();
    side.quorGuardDisconnect(owner_, session);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].to, engine::Peer{});
    EXPECT_EQ(StatusOf(pushes[0]).at("phase"), "off");
    EXPECT_EQ(StatusOf(pushes[0]).at("reason"), "client-exited");
  };

  Build();
  installed = engine_.get();
  EXPECT_EQ(ServeDaemon(std::move(engine_), server).Message(), "daemon-stopped");
  EXPECT_EQ(server.serve_calls, 1);
  EXPECT_FALSE(session.empty());
  // The process served once: a second engine is refused without serving.
  Build();
  EXPECT_EQ(ServeDaemon(std::move(engine_), server).Message(), "daemon-already-running");
  EXPECT_EQ(server.serve_calls, 1);
}

}  // namespace
}  // namespace keepawake::daemon
