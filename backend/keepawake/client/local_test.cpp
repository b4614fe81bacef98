/*
 * Drives a bridge built over in-process fakes, mostly through quorGuardLocalOperation, and checks
 * both the reply and what reached the fakes. Saves, joins and location requests run on other
 * queues, so the tests poll for their effects or sync the queue before looking. The fake
 * keychain's gate can hold a save midway, which makes the timeout case repeatable.
 */
#include "keepawake/client/local.h"

#include <gtest/gtest.h>

#include "keepawake/client/cache.h"
#include "keepawake/client/hotspot.h"
#include "keepawake/client/test_fakes.h"

namespace keepawake::client {
namespace {

using testing::DrainNetwork;
using testing::FakeWorld;
using testing::View;
using testing::WaitUntil;

// A scope the validator accepts; the same length in capital letters is refused below.
const std::string kLocalScope(64, 'b');

// The password is Json rather than a string so that a test can send a number in its place.
Json Save(const Json& password, const std::string& ssid = "Phone",
          const std::string& scope = kLocalScope) {
  return Json{{"method", "save-secret"}, {"scope", scope}, {"ssid", ssid}, {"password", password}};
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override { bridge_ = Bridge::Create(world_.Platform()); }
  // The order matters: a save held at the gate would block the sync forever, and a finished save
  // may post a join, so the network queue is drained last.
  void TearDown() override {
    world_.keychain->write_gate.Open();
    B().hotspot.keychainQueue->Sync([] {});
    DrainNetwork(B());
  }
  Bridge& B() { return *bridge_; }
  // Reads under the fake's mutex because saves write from keychainQueue. The key joins scope and
  // network name with a slash, and nullopt means no such item.
  std::optional<std::string> Item(const std::string& ssid = "Phone") {
    std::lock_guard<std::mutex> lock(world_.keychain->mu);
    auto it = world_.keychain->items.find({std::string(kHotspotService), kLocalScope + "/" + ssid});
    if (it == world_.keychain->items.end()) return std::nullopt;
    return it->second;
  }

  FakeWorld world_;
  std::shared_ptr<Bridge> bridge_;
};

TEST_F(LocalTest, AppsListsRegularApplicationsUpTo256) {
  {
    std::lock_guard<std::mutex> lock(world_.workspace->mu);
    auto& running = world_.workspace->running;
    running.push_back({apps::ActivationPolicy::kAccessory, "org.example.helper", "Helper"});
    running.push_back({apps::ActivationPolicy::kRegular, "org.example.nameless", ""});
    running.push_back({apps::ActivationPolicy::kRegular, "", "No Identifier"});
    running.push_back({apps::ActivationPolicy::kProhibited, "org.example.daemon", "Daemon"});
    // With the nameless one this makes 301 eligible applications, so the limit cuts the list. Row
    // 0 is the nameless one and row n is app n-1, which puts app254 in row 255.
    for (int i = 0; i < 300; ++i)
      running.push_back({apps::ActivationPolicy::kRegular, "org.example.app" + std::to_string(i),
                         "App " + std::to_string(i)});
  }
  const Json reply = quorGuardLocalOperation(B(), {{"method", "apps"}});
  EXPECT_EQ(reply["error"], "");
  const Json& rows = reply["status"]["apps"];
  ASSERT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows[0], Json::parse(R"({"bundle":"org.example.nameless","name":"org.example.nameless",
                                     "reason":"eligible","paused":false})"));
  EXPECT_EQ(rows[1]["bundle"], "org.example.app0");
  EXPECT_EQ(rows[1]["name"], "App 0");
  EXPECT_EQ(rows[255]["bundle"], "org.example.app254");
  // The base reply is the cache's view: nothing known yet.
  EXPECT_EQ(reply["status"]["phase"], "recovery-needed");
}

TEST_F(LocalTest, SaveSecretChecksItsInputs) {
  // The lengths sit on both sides of each bound: 8 and 63 bytes pass, 7 and 64 fail. A numeric or
  // absent password counts as length 0.
  struct Case {
    Json request;
    std::string error;
  } cases[] = {
      {Save("12345678"), ""},
      {Save(std::string(63, 'p')), ""},
      {Save("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), ""},  // 4 characters, 8 bytes
      {Save("1234567"), "invalid-hotspot-credential"},
      {Save(std::string(64, 'p')), "invalid-hotspot-credential"},
      {Save(12345678), "invalid-hotspot-credential"},
      {Save("12345678", std::string(33, 's')), "invalid-hotspot-credential"},
      {Save("12345678", "Phone", std::string(64, 'B')), "invalid-hotspot-credential"},
      {{{"method", "save-secret"}, {"scope", kLocalScope}, {"ssid", "Phone"}},
       "invalid-hotspot-credential"},
  };
  // All cases share one bridge, so the second and third accepted saves also show that the one
  // before released the in-flight flag.
  for (const Case& c : cases)
    EXPECT_EQ(quorGuardLocalOperation(B(), c.request)["error"], c.error) << c.request;
}

TEST_F(LocalTest, SaveSecretReplacesOrCreatesTheItem) {
  EXPECT_EQ(quorGuardLocalOperation(B(), Save("first-pass"))["error"], "");
  EXPECT_EQ(Item(), "first-pass");
  EXPECT_EQ(world_.keychain->adds, 1);
  // The first save made one update, which found nothing, and one add. This one updates in place,
  // leaving two updates and still one add.
  EXPECT_EQ(quorGuardLocalOperation(B(), Save("second-pass"))["error"], "");
  EXPECT_EQ(Item(), "second-pass");
  EXPECT_EQ(world_.keychain->adds, 1);
  EXPECT_EQ(world_.keychain->updates, 2);

  // The update now fails with an error other than not-found, so no add is tried and the old
  // password stays.
  world_.keychain->fail_writes = true;
  EXPECT_EQ(quorGuardLocalOperation(B(), Save("third-pass"))["error"], "keychain-save-failed");
  EXPECT_EQ(Item(), "second-pass");
}

TEST_F(LocalTest, SlowSaveIsUnverifiedAndBlocksTheNextOne) {
  ClientPlatform p = world_.Platform();
  // Must be set before the bridge is created from it; short, so that the held save soon outlasts
  // its caller.
  p.keychain_wait = std::chrono::milliseconds(50);
  auto bridge = Bridge::Create(std::move(p));
  world_.keychain->write_gate.Arm();
  EXPECT_EQ(quorGuardLocalOperation(*bridge, Save("slow-pass"))["error"],
            "keychain-operation-unverified");
  // The first caller has given up, but its save is still at the gate and holds the flag.
  EXPECT_EQ(quorGuardLocalOperation(*bridge, Save("next-pass"))["error"], "operation-in-flight");
  world_.keychain->write_gate.Open();
  // The save still completes and frees the way.
  ASSERT_TRUE(WaitUntil([&] { return Item() == "slow-pass"; }));
  // The item appears before the save clears its flag. Without this sync the next save could still
  // be refused as in flight.
  bridge->hotspot.keychainQueue->Sync([] {});
  EXPECT_EQ(quorGuardLocalOperation(*bridge, Save("next-pass"))["error"], "");
  EXPECT_EQ(Item(), "next-pass");
}

TEST_F(LocalTest, NetworkStatusShowsTheHotspotWord) {
  const Json request = {{"method", "start"},
                        {"config", {{"hotspot", true}, {"ssid", "Phone"}}},
                        {"scope", kLocalScope}};
  const Json running = Json::parse(R"({"status":{"supported":true,"owned":true,"revision":2,
      "phase":"running","sessionId":"s1","apps":[],"network":"configured"},"error":""})");
  {
    base::MutexLock lock(B().client.clientLock);
    // Matches the generation passed to quorGuardAcceptReply below.
    B().client.generation = 1;
  }
  quorGuardAcceptReply(B(), &running, &request, 1);
  // The reply leads to work on the network queue, so the state is polled, with a drain before each
  // look.
  ASSERT_TRUE(WaitUntil([&] {
    DrainNetwork(B());
    return View(B()).state == "checking-network";
  }));
  Json reply = quorGuardLocalOperation(B(), {{"method", "network-status"}});
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(reply["status"]["network"], "checking-network");
  EXPECT_EQ(reply["status"]["phase"], "running");

  // A status that is not ours keeps the daemon's word.
  Json foreign = running;
  // With no join in flight, ownership alone decides here, so "configured" is left as it was.
  foreign["status"]["owned"] = false;
  EXPECT_EQ(quorGuardDecorateReply(B(), foreign)["status"]["network"], "configured");
}

TEST_F(LocalTest, RequestLocationAsksOnTheMainQueueAndReturnsAtOnce) {
  world_.location->state = location::Authorization::kNotDetermined;
  // Keeps the main queue busy for 20 ms, so the location request has to wait behind it while the
  // operation returns.
  world_.main_queue->Async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  EXPECT_EQ(quorGuardLocalOperation(B(), {{"method", "request-location"}})["error"], "");
  ASSERT_TRUE(WaitUntil([&] { return world_.location->requests == 1; }));
  EXPECT_TRUE(world_.workspace->Opened().empty());
  // The location object is made once.
  auto loc = B().hotspot.Location();
  ASSERT_NE(loc, nullptr);
  // The fake world hands out the same manager each time, so the check compares the location object
  // around it, which would differ if it were made again.
  quorGuardLocalOperation(B(), {{"method", "request-location"}});
  ASSERT_TRUE(WaitUntil([&] { return world_.location->requests == 2; }));
  EXPECT_EQ(B().hotspot.Location(), loc);
}

}  // namespace
}  // namespace keepawake::client
