/*
 * Runs the hotspot effort against fakes for the keychain, Wi-Fi, network path, timers and location
 * access. A test feeds a reply to quorGuardClientEffects, reports a path status, fires the armed
 * timer by hand and then reads the progress word. The work crosses several queues, so the tests
 * wait or drain before they look at a result. Gates hold a scan or an association open, which lets
 * a test stop or retarget the effort at that exact point.
 */
#include "keepawake/client/hotspot.h"

#include <gtest/gtest.h>

#include "keepawake/client/local.h"
#include "keepawake/client/test_fakes.h"

namespace keepawake::client {
namespace {

using pathmonitor::Status;
using testing::DrainNetwork;
using testing::FakeWorld;
using testing::View;
using testing::WaitUntil;

// Exactly the length a scope must have; the rejection cases below shorten it to 63 or spoil the
// last character.
const std::string kScope(64, 'a');
const std::string kSsid = "Phone Hotspot";

// The scope sits beside "config", while the SSID is inside it. Both are parameters so that a test
// can make just one of them invalid.
Json StartRequest(const std::string& ssid = kSsid, const std::string& scope = kScope) {
  return Json{{"method", "start"},
              {"config",
               {{"seconds", 3600},
                {"lowPowerFloor", 20},
                {"endFloor", 10},
                {"apps", nullptr},
                {"hotspot", true},
                {"ssid", ssid}}},
              {"scope", scope}};
}

// The defaults describe an owned lease with a hotspot and no error, so each test names only what
// should stop or change the effort.
Json Reply(const std::string& phase, const std::string& session = "s1",
           const std::string& network = "configured", bool owned = true) {
  return Json{{"status",
               {{"supported", true},
                {"owned", owned},
                {"revision", 3},
                {"phase", phase},
                {"reason", ""},
                {"sessionId", session},
                {"apps", Json::array()},
                {"network", network}}},
              {"error", ""}};
}

class HotspotTest : public ::testing::Test {
 protected:
  void SetUp() override { bridge_ = Bridge::Create(world_.Platform()); }
  // Both gates open before the drain, so that an attempt held in a scan or an association can run
  // on to its completion.
  void TearDown() override {
    // Nothing may be left waiting on a gate.
    world_.air->scan_gate.Open();
    world_.air->associate_gate.Open();
    DrainNetwork(B());
  }

  Bridge& B() { return *bridge_; }
  // Writes straight into the fake keychain, past the "save-secret" operation, so it schedules no
  // attempt. The account has to match what quorGuardHotspotQuery builds: scope, "/" and SSID.
  void SavePassword(const std::string& pw = "password1") {
    std::lock_guard<std::mutex> lock(world_.keychain->mu);
    world_.keychain
        ->items[{std::string(kHotspotService), std::string(kScope).append("/").append(kSsid)}] = pw;
  }
  void PutHotspotInRange() {
    std::lock_guard<std::mutex> lock(world_.air->mu);
    world_.air->air[kSsid] = {{kSsid, "02:00:00:00:00:01"}};
  }
  // A running lease with a hotspot, the path reported offline: the first
  // attempt's timer is armed.
  void StartOffline() {
    const Json request = StartRequest();
    // Counted first because one test calls this helper several times on the same bridge, each time
    // adding a monitor.
    const std::size_t monitors = world_.paths->Count();
    quorGuardClientEffects(B(), Reply("running"), &request);
    // The monitor is created asynchronously; without this wait, Latest() below could miss it.
    ASSERT_TRUE(WaitUntil([&] { return world_.paths->Count() == monitors + 1; }));
    DrainNetwork(B());
    EXPECT_EQ(View(B()).state, "checking-network");
    world_.paths->Latest()->Report(Status::kUnsatisfied);
    ASSERT_TRUE(WaitUntil([&] { return world_.timers->Pending() == 1; }));
    EXPECT_EQ(View(B()).state, "offline");
  }
  // Fires the armed timer and waits until that attempt has finished.
  void Attempt() {
    ASSERT_TRUE(world_.timers->FireLatest());
    // Not being in flight is not enough: until the timer's work has run, the word is still
    // "offline" and nothing is in flight yet.
    ASSERT_TRUE(WaitUntil([&] {
      DrainNetwork(B());
      auto v = View(B());
      return !v.in_flight && v.state != "offline" && v.state != "joining-hotspot";
    }));
  }
  std::string State() {
    DrainNetwork(B());
    return View(B()).state;
  }

  // Declared before the bridge, so it is destroyed after the bridge that was created from its
  // platform.
  FakeWorld world_;
  std::shared_ptr<Bridge> bridge_;
};

// Follows one lease through a missing password, a failed scan, a join, going online and dropping
// offline again, checking the timer after each step.
TEST_F(HotspotTest, LifecycleFromConfiguredToAssociatedAndOnline) {
  StartOffline();
  EXPECT_EQ(world_.timers->Delays(), (std::vector<long>{5}));
  EXPECT_EQ(world_.activities->live, 1);

  // No password: no retry until one is saved.
  Attempt();
  EXPECT_EQ(State(), "hotspot-password-missing");
  EXPECT_EQ(world_.timers->Pending(), 0);
  // The scan needs a password, so an attempt without one ends before it reaches the air.
  EXPECT_EQ(world_.air->scans, 0);

  // Saving the target's password brings an attempt 5 s later.
  Json save = {
      {"method", "save-secret"}, {"scope", kScope}, {"ssid", kSsid}, {"password", "password1"}};
  EXPECT_EQ(quorGuardLocalOperation(B(), save)["error"], "");
  ASSERT_TRUE(WaitUntil([&] { return world_.timers->Pending() == 1; }));
  EXPECT_EQ(world_.timers->Delays().back(), 5);

  Attempt();
  // The attempt without a password was counted as well, so this one raises the count from 1 to 2
  // and the delay becomes 10.
  EXPECT_EQ(State(), "hotspot-not-found");
  EXPECT_EQ(world_.timers->Delays().back(), 10);  // the second finished attempt

  PutHotspotInRange();
  Attempt();
  // Associated is not yet online: this third attempt leaves a 20 s timer armed until the path
  // report below.
  EXPECT_EQ(State(), "hotspot-associated");
  ASSERT_EQ(world_.air->associations.size(), 1u);
  EXPECT_EQ(world_.air->associations[0].first.ssid, kSsid);
  EXPECT_EQ(world_.air->associations[0].second, "password1");

  // Online cancels the next check.
  world_.paths->Latest()->Report(Status::kSatisfied);
  ASSERT_TRUE(WaitUntil([&] { return State() == "online"; }));
  EXPECT_EQ(world_.timers->Pending(), 0);
  // The application sees the word in place of "configured".
  EXPECT_EQ(quorGuardDecorateReply(B(), Reply("running"))["status"]["network"], "online");

  // Offline again: an attempt 5 s after the drop.
  world_.paths->Latest()->Report(Status::kUnsatisfied);
  ASSERT_TRUE(WaitUntil([&] { return world_.timers->Pending() == 1; }));
  EXPECT_EQ(world_.timers->Delays().back(), 5);
}

TEST_F(HotspotTest, FailedAttemptsBackOff) {
  SavePassword();
  StartOffline();
  for (int i = 0; i < 6; ++i) Attempt();
  EXPECT_EQ(State(), "hotspot-not-found");
  // Seven delays for six attempts: the first 5 comes from the offline report, the other six from
  // the completions, with counts 1 to 6 giving 5, 10, 20, 30, 30, 30.
  EXPECT_EQ(world_.timers->Delays(), (std::vector<long>{5, 5, 10, 20, 30, 30, 30}));
  EXPECT_EQ(View(B()).attempts, 6u);
}

// Each case gets its own world and bridge, so that neither a changed fake nor an attempt count
// carries over to the next.
TEST_F(HotspotTest, AttemptErrorsAreReportedAndRetried) {
  struct Case {
    std::function<void(FakeWorld&)> setup;
    std::string want;
    // False for both unreadable passwords: trying again cannot help until another one is saved, so
    // no timer may be left.
    bool retried;
  } cases[] = {
      {[](FakeWorld& w) { w.air->has_interface = false; }, "wifi-unavailable", true},
      {[](FakeWorld& w) { w.air->associate_ok = false; }, "hotspot-join-failed", true},
      {[](FakeWorld& w) { w.keychain->fail_reads = true; }, "hotspot-password-unreadable", false},
      {[](FakeWorld& w) { w.keychain->items.begin()->second = "\xff\xfe"; },
       "hotspot-password-unreadable", false},
  };
  for (Case& c : cases) {
    FakeWorld world;
    auto bridge = Bridge::Create(world.Platform());
    {
      std::lock_guard<std::mutex> lock(world.keychain->mu);
      world.keychain
          ->items[{std::string(kHotspotService), std::string(kScope).append("/").append(kSsid)}] =
          "password1";
    }
    // The hotspot is in range in each case, so that the failed join gets as far as the association
    // instead of ending as "hotspot-not-found".
    world.air->air[kSsid] = {{kSsid, ""}};
    // Runs after the defaults are in place, because one case overwrites the password already
    // stored.
    c.setup(world);
    const Json request = StartRequest();
    quorGuardClientEffects(*bridge, Reply("running"), &request);
    ASSERT_TRUE(WaitUntil([&] { return world.paths->Count() == 1; }));
    DrainNetwork(*bridge);
    world.paths->Latest()->Report(Status::kUnsatisfied);
    ASSERT_TRUE(WaitUntil([&] { return world.timers->Pending() == 1; }));
    world.timers->FireLatest();
    ASSERT_TRUE(WaitUntil([&] {
      DrainNetwork(*bridge);
      return View(*bridge).state == c.want;
    })) << c.want
        << " got " << View(*bridge).state;
    EXPECT_EQ(world.timers->Pending(), c.retried ? 1 : 0) << c.want;
  }
}

// The hotspot is in range and the password is saved, so only the check made just before
// associating can keep the join from happening.
TEST_F(HotspotTest, StopDuringScanMakesNoAssociation) {
  SavePassword();
  PutHotspotInRange();
  StartOffline();
  world_.air->scan_gate.Arm();
  world_.timers->FireLatest();
  ASSERT_TRUE(world_.air->scan_gate.WaitReached());
  EXPECT_TRUE(quorGuardEffectsInFlight(B()));
  EXPECT_EQ(View(B()).state, "joining-hotspot");

  quorGuardClientEffects(B(), Reply("ending"), nullptr);
  // The word changes at once, while the scan is still held at its gate; the stop does not wait for
  // the attempt.
  EXPECT_EQ(View(B()).state, "scan-finishing");
  EXPECT_EQ(world_.activities->live, 0);
  // While the attempt still executes, the word shows even without a hotspot.
  EXPECT_EQ(quorGuardDecorateReply(B(), Reply("off", "s1", "not-enabled"))["status"]["network"],
            "scan-finishing");

  world_.air->scan_gate.Open();
  // The completion finds no target any more and turns the finishing word into "not-enabled".
  ASSERT_TRUE(WaitUntil([&] { return State() == "not-enabled"; }));
  EXPECT_FALSE(quorGuardEffectsInFlight(B()));
  EXPECT_TRUE(world_.air->associations.empty());
  EXPECT_TRUE(world_.paths->Latest()->Cancelled());
  EXPECT_EQ(world_.timers->Pending(), 0);
}

// Once begun, an association is not called back: the stop changes the word and prevents a retry,
// but the join is still recorded.
TEST_F(HotspotTest, StopDuringAssociationLetsItFinish) {
  SavePassword();
  PutHotspotInRange();
  StartOffline();
  world_.air->associate_gate.Arm();
  world_.timers->FireLatest();
  ASSERT_TRUE(world_.air->associate_gate.WaitReached());
  quorGuardClientEffects(B(), Reply("off", "s1", "not-enabled"), nullptr);
  EXPECT_EQ(View(B()).state, "association-finishing");
  world_.air->associate_gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return State() == "not-enabled"; }));
  EXPECT_EQ(world_.air->associations.size(), 1u);
  EXPECT_EQ(world_.timers->Pending(), 0);
}

TEST_F(HotspotTest, AnotherNetworkDuringTheScanDropsTheTarget) {
  SavePassword();
  // The callback is stored in the object it points to, so it holds a plain pointer, not ownership.
  // It locks the mutex itself and must therefore be called with that mutex free.
  world_.air->during_scan = [air = world_.air.get()] {
    std::lock_guard<std::mutex> lock(air->mu);
    air->current = "Cafe";
  };
  StartOffline();
  // Kept so that the test can report through this monitor after its target is gone.
  auto monitor = world_.paths->Latest();
  Attempt();
  // The scan also found no hotspot, but the network change wins: the completion sees a stale
  // generation and leaves the word alone.
  EXPECT_EQ(State(), "network-changed");
  EXPECT_FALSE(View(B()).target);
  EXPECT_EQ(world_.timers->Pending(), 0);
  // Later updates of that target are stale.
  monitor->Report(Status::kSatisfied);
  monitor->Report(Status::kUnsatisfied);
  EXPECT_EQ(State(), "network-changed");
  EXPECT_EQ(world_.timers->Pending(), 0);
}

// A retarget during an attempt must wait, so that two attempts never overlap; the completion then
// applies it.
TEST_F(HotspotTest, NewTargetDuringAnAttemptIsAppliedWhenItEnds) {
  SavePassword();
  StartOffline();
  world_.air->scan_gate.Arm();
  world_.timers->FireLatest();
  ASSERT_TRUE(world_.air->scan_gate.WaitReached());

  const Json request = StartRequest("Other Phone");
  quorGuardClientEffects(B(), Reply("running", "s2"), &request);
  DrainNetwork(B());
  EXPECT_EQ(world_.paths->Count(), 1u);  // queued, not applied
  world_.air->scan_gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return world_.paths->Count() == 2; }));
  EXPECT_EQ(State(), "checking-network");
  // The fields below are guarded by this lock, and the effort's queues may still be running.
  base::MutexLock lock(B().hotspot.hotspotLock);
  EXPECT_EQ(B().hotspot.targetSession, "s2");
  EXPECT_EQ(B().hotspot.targetSSID, "Other Phone");
  // The attempt that gave way to the new target is not counted, so the new one starts its backoff
  // from the beginning.
  EXPECT_EQ(B().hotspot.attempts, 0u);
}

TEST_F(HotspotTest, LocationRequiredUntilAuthorised) {
  SavePassword();
  // Set before the effort starts, so the first timer already meets the refusal.
  world_.location->state = location::Authorization::kDenied;
  StartOffline();
  Attempt();
  EXPECT_EQ(State(), "location-required");
  // The attempt ends before it is marked in flight and arms nothing; the authorisation change
  // below has to bring the next one.
  EXPECT_EQ(world_.timers->Pending(), 0);

  // Asking opens the settings pane while denied; the answer comes back later.
  EXPECT_EQ(quorGuardLocalOperation(B(), {{"method", "request-location"}})["error"], "");
  ASSERT_TRUE(WaitUntil([&] { return !world_.workspace->Opened().empty(); }));
  EXPECT_EQ(world_.workspace->Opened()[0], kLocationPaneURL);

  world_.location->Change(location::Authorization::kAuthorizedAlways);
  ASSERT_TRUE(WaitUntil([&] { return world_.timers->Pending() == 1; }));
  EXPECT_EQ(world_.timers->Delays().back(), 5);
}

TEST_F(HotspotTest, InvalidOrRepeatedTargetsConfigureNothingNew) {
  // In order: one byte too long, only white space, a control character, a scope one character
  // short, and a scope of the right length with an uppercase letter.
  for (const Json& request : {StartRequest(std::string(33, 'x')), StartRequest("   "),
                              StartRequest("tab\there"), StartRequest(kSsid, std::string(63, 'a')),
                              StartRequest(kSsid, std::string(63, 'a') + "A")}) {
    quorGuardClientEffects(B(), Reply("running"), &request);
  }
  // The status says running, but the error means that this start was refused, so its hotspot must
  // not be taken up.
  Json not_started = Reply("running");
  not_started["error"] = "lease-already-exists";
  const Json request = StartRequest();
  quorGuardClientEffects(B(), not_started, &request);
  DrainNetwork(B());
  EXPECT_EQ(world_.paths->Count(), 0u);
  EXPECT_EQ(View(B()).state, "not-enabled");

  // The same session, SSID and scope again must keep the monitor; a second one would mean that the
  // effort was restarted.
  quorGuardClientEffects(B(), Reply("running"), &request);
  quorGuardClientEffects(B(), Reply("running"), &request);
  quorGuardClientEffects(B(), Reply("running"), nullptr);  // a push keeps the effort
  DrainNetwork(B());
  EXPECT_EQ(world_.paths->Count(), 1u);
  // Counted over the whole test, including the rejected requests above: repeated running replies
  // keep one activity.
  EXPECT_EQ(world_.activities->begun, 1);
}

TEST_F(HotspotTest, EndOfTheLeaseStopsEverything) {
  // A lease of another client, or one without a hotspot, stops the effort.
  for (const Json& reply : {Reply("running", "s1", "configured", /*owned=*/false),
                            Reply("running", "s1", "not-enabled"), Reply("recovery-needed")}) {
    // Each round starts a fresh effort on the same bridge, which also shows that a stopped one can
    // be started again.
    StartOffline();
    quorGuardClientEffects(B(), reply, nullptr);
    EXPECT_EQ(State(), "not-enabled") << reply;
    EXPECT_FALSE(View(B()).target);
    EXPECT_EQ(world_.timers->Pending(), 0);
    EXPECT_TRUE(world_.paths->Latest()->Cancelled());
  }
  // Checked only after the last reply, whose phase is not running; the second reply still
  // describes an owned, running lease.
  EXPECT_EQ(world_.activities->live, 0);
}

TEST(HotspotValues, SsidAndScope) {
  EXPECT_TRUE(quorGuardValidSSID("a"));
  EXPECT_TRUE(quorGuardValidSSID(std::string(32, 'x')));
  EXPECT_TRUE(quorGuardValidSSID("caf\xc3\xa9"));
  // Values that are not strings are refused like bad names, since the SSID comes from a request
  // that may hold anything.
  for (const Json& bad : {Json(""), Json(std::string(33, 'x')), Json(" \n"), Json("a\x7f"),
                          Json("\xc2\xa0\xe3\x80\x80"), Json(5), Json(nullptr)})
    EXPECT_FALSE(quorGuardValidSSID(bad)) << bad;
  EXPECT_TRUE(quorGuardValidScope(std::string(64, 'f')));
  EXPECT_FALSE(quorGuardValidScope(std::string(64, 'F')));
  EXPECT_FALSE(quorGuardValidScope(std::string(65, 'f')));
  EXPECT_FALSE(quorGuardValidScope(std::string(63, 'f') + "g"));
  // A "/" in the SSID is kept as it is. The scope is always 64 characters, so the separator is at
  // index 64 and the account stays unambiguous: 64 + 1 + 8 = 73 characters here.
  auto item = quorGuardHotspotQuery(std::string(64, '0'), "Net/Work");
  EXPECT_EQ(item.service, "com.korvan.quor.keepawake.hotspot");
  EXPECT_EQ(item.account, std::string(64, '0') + "/Net/Work");
}

}  // namespace
}  // namespace keepawake::client
