// A bridge that is destroyed or replaced lets go of everything it made: its
// queues and their threads, its timers and monitors, its activity, whatever
// hotspot effort it had begun.
#include "keepawake/client/bridge.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <vector>

#include "keepawake/client/hotspot.h"
#include "keepawake/client/test_fakes.h"

namespace keepawake::client {
namespace {

using pathmonitor::Status;
using testing::DrainNetwork;
using testing::FakeWorld;
using testing::View;
using testing::WaitUntil;

const std::string kBridgeScope(64, 'c');
const std::string kBridgeSsid = "Phone";

int Threads() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// A bridge and the queues it made, watched without keeping them.
struct Watched {
  explicit Watched(const std::shared_ptr<Bridge>& b)
      : bridge(b),
        queues{b->client.clientQueue, b->hotspot.networkQueue, b->hotspot.keychainQueue,
               b->hotspot.join_queue} {}
  bool Gone() const {
    for (const auto& q : queues)
      if (!q.expired()) return false;
    return bridge.expired();
  }
  std::weak_ptr<Bridge> bridge;
  std::vector<std::weak_ptr<platform::Queue>> queues;
};

// A running lease of this client that asks for the hotspot.
void BeginEffort(Bridge& b) {
  const Json request = {{"method", "start"},
                        {"config", {{"hotspot", true}, {"ssid", kBridgeSsid}}},
                        {"scope", kBridgeScope}};
  const Json reply = {{"status",
                       {{"owned", true},
                        {"revision", 1},
                        {"phase", "running"},
                        {"sessionId", "s1"},
                        {"network", "configured"}}},
                      {"error", ""}};
  quorGuardClientEffects(b, reply, &request);
}

// Each round leaves its bridge at another point of the effort: its first
// step still queued, the retry timer armed, or an attempt executing.
TEST(BridgeLifetime, ReplacedBridgesLeaveNothingBehind) {
  FakeWorld world;
  world.keychain->items[{std::string(kHotspotService), kBridgeScope + "/" + kBridgeSsid}] =
      "password1";
  const int threads = Threads();
  std::shared_ptr<Bridge> bridge;
  for (int round = 0; round < 30; ++round) {
    bridge = Bridge::Create(world.Platform());  // the previous one goes here
    const Watched watched(bridge);
    BeginEffort(*bridge);
    if (round % 3 != 0) {
      ASSERT_TRUE(WaitUntil([&] { return world.paths->Count() == std::size_t(round + 1); }));
      DrainNetwork(*bridge);
      world.paths->Latest()->Report(Status::kUnsatisfied);
      ASSERT_TRUE(WaitUntil([&] { return world.timers->Pending() == 1; }));
    }
    if (round % 3 == 2) {
      world.air->scan_gate.Arm();
      ASSERT_TRUE(world.timers->FireLatest());
      ASSERT_TRUE(world.air->scan_gate.WaitReached());
      ASSERT_TRUE(View(*bridge).in_flight);
    }
    bridge.reset();
    world.air->scan_gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return watched.Gone(); })) << "round " << round;
    EXPECT_EQ(world.timers->Pending(), 0);
    EXPECT_EQ(world.activities->live, 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return Threads() == threads; })) << Threads() << " of " << threads;
}

// The same over the machine's own path monitor and timers: a bridge waiting
// to retry lets go of its monitor's poll and its armed timer.
TEST(BridgeLifetime, RealMonitorAndTimersAreReleased) {
  FakeWorld world;
  ClientPlatform platform = world.Platform();
  // No route files: the path reads as offline, so a retry is armed.
  platform.new_path_monitor = [] {
    return pathmonitor::RouteMonitor({"/nonexistent", std::chrono::milliseconds(10)});
  };
  platform.timers = QueueTimers();
  const int threads = Threads();
  for (int round = 0; round < 10; ++round) {
    auto bridge = Bridge::Create(platform);
    const Watched watched(bridge);
    BeginEffort(*bridge);
    ASSERT_TRUE(WaitUntil([&] {
      DrainNetwork(*bridge);
      return View(*bridge).state == "offline";
    }));
    bridge.reset();
    ASSERT_TRUE(WaitUntil([&] { return watched.Gone(); })) << "round " << round;
  }
  EXPECT_TRUE(WaitUntil([&] { return Threads() == threads; })) << Threads() << " of " << threads;
}

}  // namespace
}  // namespace keepawake::client
