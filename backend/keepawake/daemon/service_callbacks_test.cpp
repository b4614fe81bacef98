// The service callbacks over an engine on a fake machine. The engine can be
// installed once per process, so the installed part is one test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/daemon/native_callback.h"
#include "keepawake/daemon/service_callbacks.h"
#include "keepawake/daemon/testing/notify_recorder.h"
#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/protocol/settings.h"

namespace {
int serveCalls = 0;
}  // namespace

// The native service is not part of this test: serving "ends" at once.
extern "C" void quorGuardServe(void) { ++serveCalls; }

namespace keepawake {
namespace {

using testing::Notifications;

nlohmann::json StatusOf(const testing::Notification& n) {
  return nlohmann::json::parse(n.json).at("status");
}

TEST(AppVersion, IsANewCopyEveryTime) {
  char* a = quorGuardAppVersion();
  char* b = quorGuardAppVersion();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::string(a), settings::Version());
  EXPECT_EQ(std::string(a), std::string(b));
  std::free(a);
  std::free(b);
}

TEST(LidReadings, KeepOnlyTheLatestReadingOfAnIssuedHandle) {
  LidReadings readings;
  EXPECT_FALSE(readings.Take().has_value());
  quorGuardLidEvent(readings.handle(), 1);
  quorGuardLidEvent(readings.handle(), 0);
  auto taken = readings.Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, std::optional<bool>(false));
  EXPECT_FALSE(readings.Take().has_value());

  quorGuardLidEvent(readings.handle(), -3);
  taken = readings.Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->has_value());  // unknown

  // A handle that was never issued (or has gone) is ignored.
  std::uintptr_t gone;
  {
    LidReadings other;
    gone = other.handle();
  }
  quorGuardLidEvent(gone, 1);
  quorGuardLidEvent(12345, 1);
  EXPECT_FALSE(readings.Take().has_value());
}

class ServiceCallbacks : public testing::EngineFixture {};

TEST_F(ServiceCallbacks, InstalledEngineTicksAndEndsLeasesOfEndedConnections) {
  // Nothing happens before an engine is installed.
  Notifications().clear();
  quorGuardTick();
  quorGuardDisconnect(501, 1000, 1, 1, "x");
  EXPECT_TRUE(Notifications().empty());

  Build();
  Engine* installed = engine.get();
  EXPECT_EQ(ServeDaemon(std::move(engine)).message(), "daemon-stopped");
  EXPECT_EQ(serveCalls, 1);
  Build();
  EXPECT_EQ(ServeDaemon(std::move(engine)).message(), "daemon-already-running");
  EXPECT_EQ(serveCalls, 1);
  ASSERT_EQ(daemonEngine.load(), installed);

  // A tick without a lease is still pushed, to the all-zero peer.
  quorGuardTick();
  ASSERT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(Notifications()[0].uid, 0u);
  EXPECT_EQ(Notifications()[0].pid, 0);
  EXPECT_EQ(Notifications()[0].start, 0u);
  EXPECT_EQ(StatusOf(Notifications()[0]).at("phase"), "off");

  StatusResult started = installed->Start(owner, testing::DefaultConfig());
  ASSERT_FALSE(started.error) << started.error.message();
  const std::string session = started.status.SessionID;

  // With a lease the tick's push goes to its owner.
  Notifications().clear();
  quorGuardTick();
  ASSERT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(Notifications()[0].uid, owner.UID);
  EXPECT_EQ(Notifications()[0].pid, owner.PID);
  EXPECT_EQ(Notifications()[0].start, owner.Start);
  EXPECT_EQ(StatusOf(Notifications()[0]).at("phase"), "running");

  // A connection of the owner that did not start the lease, or another
  // process, leaves it alone; each still ticks and pushes.
  Notifications().clear();
  quorGuardDisconnect(owner.UID, static_cast<std::int32_t>(owner.PID), owner.Start, 1, "");
  quorGuardDisconnect(owner.UID, 999, owner.Start, 1, session.c_str());
  quorGuardDisconnect(owner.UID, static_cast<std::int32_t>(owner.PID), owner.Start, 2,
                      session.c_str());  // pre 2 is false: not the owner
  ASSERT_EQ(Notifications().size(), 3u);
  EXPECT_EQ(installed->Snapshot(owner).Phase, Phase::kRunning);

  // The connection that started it ends it; the status goes to the zero peer.
  Notifications().clear();
  quorGuardDisconnect(owner.UID, static_cast<std::int32_t>(owner.PID), owner.Start, 1,
                      session.c_str());
  ASSERT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(Notifications()[0].uid, 0u);
  EXPECT_EQ(Notifications()[0].pid, 0);
  EXPECT_EQ(Notifications()[0].start, 0u);
  EXPECT_EQ(StatusOf(Notifications()[0]).at("phase"), "off");
  EXPECT_EQ(StatusOf(Notifications()[0]).at("reason"), "client-exited");
}

}  // namespace
}  // namespace keepawake
