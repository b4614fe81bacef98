// Engine core, lease start, extend, end, client exit, handoff of the sleep
// setting and explicit recovery.
#include <gtest/gtest.h>

#include <functional>

#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::engine {
namespace {

using testing::DefaultConfig;
using testing::EngineFixture;
using testing::MemoryJournal;

// Drives the engine's public calls against a fake host, an in-memory journal and a hand-moved
// clock, and checks the returned status, the journal's saves and the host's call log together.
// Tests that need a lease open one with StartLease, then provoke an end, a failure or a handoff
// and let Tick carry out deadlines and retries. Build creates an engine over the host and journal
// the fixture already holds, so calling it again with a stored lease plays a restart. Failures
// queued with FailNext are used up in call order, so they must be queued right before the call
// they are meant for.
class EngineCore : public EngineFixture {};

// The revision counts snapshots handed out, not changes: two calls on an idle engine give 1 and 2.
// The empty call log shows that neither building nor asking for status reads the host.
TEST_F(EngineCore, FreshEngineIsOffWithRevisionCounting) {
  Build();
  Snapshot s = Status();
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_EQ(s.Phase, Phase::kOff);
  EXPECT_EQ(s.Reason, Reason::kNone);
  EXPECT_EQ(s.Network, "not-enabled");
  EXPECT_TRUE(s.Apps.empty());
  EXPECT_EQ(Status().Revision, 2u);
  EXPECT_TRUE(host_->calls.empty());
}

// Stores a lease before the engine exists, so construction has to adopt it as one to be undone and
// not as a running one.
TEST_F(EngineCore, JournalledLeaseRestartsIntoRecoveryWithRows) {
  Lease l;
  l.ID = std::string(32, 'a');
  l.Peer = owner_;
  l.Boot = "boot-1";
  l.Started = 1'700'000'000;
  l.Deadline = 1'700'003'600;
  l.Config = DefaultConfig();
  l.Config.Apps = std::vector<std::string>{"com.example.build", "org.sample.index"};
  l.SleepClaim = true;
  Process a;
  a.PID = 2000;
  a.Bundle = "com.example.build";
  a.Name = "Builder";
  Process b = a;
  b.Bundle = "net.other.helper";
  b.Name = "";
  Process unnamed = a;
  unnamed.Bundle = "";
  // Three frozen processes and two configured apps make three rows. Configured bundles come first
  // in their order, then frozen bundles not yet listed; the process without a bundle gets no row.
  l.Frozen = {a, b, unnamed};
  journal_->stored = l;
  Build();

  Snapshot s = Status();
  EXPECT_EQ(s.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(s.Reason, Reason::kHelperRestarted);
  EXPECT_EQ(s.SessionID, l.ID);
  EXPECT_EQ(s.Deadline, l.Deadline);
  EXPECT_EQ(s.Remaining, 0);  // no in-memory expiry after a restart
  EXPECT_TRUE(s.SleepManaged);
  ASSERT_EQ(s.Apps.size(), 3u);
  EXPECT_EQ(s.Apps[0], (AppRow{"com.example.build", "Builder", "recovery-needed", false}));
  // No frozen process matches this configured app, so the bundle doubles as its name. The next row
  // does the same because its process has an empty name.
  EXPECT_EQ(s.Apps[1], (AppRow{"org.sample.index", "org.sample.index", "recovery-needed", false}));
  EXPECT_EQ(s.Apps[2], (AppRow{"net.other.helper", "net.other.helper", "recovery-needed", false}));
}

// An unreadable journal may hide a lease whose sleep setting still needs undoing, so construction
// fails with the journal's own error and does not begin with an empty state.
TEST_F(EngineCore, JournalLoadErrorFailsConstruction) {
  journal_->load_error = base::Error::New("journal-file-untrusted");
  auto made = Engine::NewEngine(host_, journal_, clock_);
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Error().Message(), "journal-file-untrusted");
}

// Three views of one lease: the owner sees it in full, another user learns only that somebody
// holds one, and another process of the same user sees the session but does not own it.
TEST_F(EngineCore, StatusAsOtherUsersAndOtherProcessesSeeIt) {
  Build();
  Config c = DefaultConfig();
  c.Apps = std::vector<std::string>{"com.example.build"};
  c.Hotspot = true;
  c.SSID = "phone";
  const std::string id = StartLease(c);

  Snapshot mine = Status();
  EXPECT_TRUE(mine.Owned);
  EXPECT_EQ(mine.Reason, Reason::kNone);
  EXPECT_EQ(mine.Network, "configured");
  EXPECT_EQ(mine.Remaining, 3600);

  // The different UID (502) is what hides the session, deadline, sleep claim, network and apps
  // here; the sibling below shares the owner's UID and still gets the session ID.
  Snapshot stranger = engine_->Snapshot(testing::EngineFixture::PeerOf(3000, 502));
  EXPECT_EQ(stranger.Phase, Phase::kError);
  EXPECT_EQ(stranger.Reason, Reason::kAnotherOwner);
  EXPECT_EQ(stranger.SessionID, "");
  EXPECT_EQ(stranger.Deadline, 0);
  EXPECT_FALSE(stranger.SleepManaged);
  EXPECT_EQ(stranger.Network, "not-enabled");
  EXPECT_TRUE(stranger.Apps.empty());

  Snapshot sibling = engine_->Snapshot(PeerOf(1001));
  EXPECT_EQ(sibling.Phase, Phase::kRunning);
  EXPECT_EQ(sibling.Reason, Reason::kAnotherOwner);
  EXPECT_EQ(sibling.SessionID, id);
  EXPECT_FALSE(sibling.Owned);

  Peer not_pre = owner_;
  not_pre.Pre = false;
  EXPECT_FALSE(engine_->Snapshot(not_pre).Owned);  // all four fields must agree
}

// Remaining time comes from the monotonic clock, so a wall clock moved by a day leaves the full
// 3600 seconds.
TEST_F(EngineCore, RemainingFollowsMonotonicTimeOnly) {
  Build();
  StartLease();
  clock_->SetWallBy(std::chrono::hours(24));
  EXPECT_EQ(Status().Remaining, 3600);
  // 3600 - 100.5 leaves 3499.5, reported as 3499. The next step brings the total to 3599.9
  // seconds, and the last 0.1 is reported as 0 although the lease has not yet expired.
  clock_->Advance(std::chrono::milliseconds(100'500));
  EXPECT_EQ(Status().Remaining, 3499);  // truncated
  clock_->Advance(std::chrono::milliseconds(3499'400));
  EXPECT_EQ(Status().Remaining, 0);  // under one second
}

// One refused start: setup spoils the host, the peer or the configuration after the engine is
// built and just before Start, and want is the exact error message. A plain function pointer is
// enough because the lambdas capture nothing.
struct StartCase {
  const char* name;
  void (*setup)(testing::FakeHost&, Peer&, Config&);
  const char* want;
};

const StartCase kStartRefusals[] = {
    // The configuration is not looked at for an untrusted owner.
    {"not pre",
     [](testing::FakeHost&, Peer& p, Config& c) {
       p.Pre = false;
       c.Seconds = 1;
     },
     "untrusted-owner"},
    {"root",
     [](testing::FakeHost&, Peer& p, Config& c) {
       p.UID = 0;
       c.Seconds = 1;
     },
     "untrusted-owner"},
    {"pid 1",
     [](testing::FakeHost&, Peer& p, Config& c) {
       p.PID = 1;
       c.Seconds = 1;
     },
     "untrusted-owner"},
    {"start 0",
     [](testing::FakeHost&, Peer& p, Config& c) {
       p.Start = 0;
       c.Seconds = 1;
     },
     "untrusted-owner"},
    {"config", [](testing::FakeHost&, Peer&, Config& c) { c.EndFloor = 50; },
     "invalid-battery-floors"},
    {"sleep disabled, before thermal",
     [](testing::FakeHost& h, Peer&, Config&) {
       // Both conditions would refuse the start, so the expected message pins down which is
       // checked first.
       h.machine.power.SleepDisabled = true;
       h.machine.power.Thermal = 3;
     },
     "permanent-mode-on"},
    {"thermal critical", [](testing::FakeHost& h, Peer&, Config&) { h.machine.power.Thermal = 3; },
     "thermal-critical"},
    {"battery below floor",
     [](testing::FakeHost& h, Peer&, Config&) {
       h.machine.power.Charging = false;
       // One below the default end floor of 10. Equality passes, as the floor test further down
       // shows.
       h.machine.power.Percent = 9;
     },
     "battery-floor"},
    {"battery unreadable",
     [](testing::FakeHost& h, Peer&, Config&) {
       h.machine.power.Charging = false;
       // A start is refused on the first missing percentage, whereas Tick lets one such reading on
       // battery pass and ends the lease at the second in a row.
       h.machine.power.Percent.reset();
     },
     "battery-unreadable"},
    {"power unreadable",
     [](testing::FakeHost& h, Peer&, Config&) {
       // The host's own error text must reach the caller unchanged, unlike a failed boot ID, which
       // is reported as boot-unverified.
       h.FailNext("Power", base::Error::New("pmset-failed"));
     },
     "pmset-failed"},
    {"empty boot", [](testing::FakeHost& h, Peer&, Config&) { h.machine.boot = ""; },
     "boot-unverified"},
    {"boot error", [](testing::FakeHost& h, Peer&, Config&) { h.FailNext("BootID"); },
     "boot-unverified"},
    {"requester gone", [](testing::FakeHost& h, Peer&, Config&) { h.machine.processes.clear(); },
     "client-exited"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures in place
// of the struct's raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartRefusal : public EngineFixture, public ::testing::WithParamInterface<StartCase> {};

// Zero journal attempts, not merely zero stored leases, prove that these checks come before the
// first write. A later check would leave a pending lease behind when it refuses.
TEST_P(StartRefusal, LeavesNoTrace) {
  Build();
  Peer p = owner_;
  Config c = DefaultConfig();
  GetParam().setup(*host_, p, c);
  StatusResult r = engine_->Start(p, c);
  EXPECT_EQ(r.error.Message(), GetParam().want);
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.SessionID, "");
  EXPECT_EQ(journal_->attempts, 0);
  EXPECT_EQ(host_->Count("SetSleep"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartRefusal, ::testing::ValuesIn(kStartRefusals),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, and they must be unique. For example, "pid 1" becomes "pid_1".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Covers the passing side of the limits: 10 percent is not below a floor of 10, and thermal level
// 2 is still under the refusal at 3.
TEST_F(EngineCore, StartPassesAtTheFloorWhileChargingAndAtThermalTwo) {
  Build();
  Power& p = host_->machine.power;
  p.Charging = false;
  p.Percent = 10;  // exactly EndFloor
  const std::string id = StartLease();
  EXPECT_EQ(engine_->End(owner_, id).error.Message(), "");

  p.Charging = true;
  // While charging, a missing percentage does not matter, since the battery floor applies on
  // battery only.
  p.Percent.reset();
  p.Thermal = 2;
  StartLease();
}

// Start writes twice. The first save marks the claim as pending before sleep is touched, so a
// crash in between leaves a record; the second turns it into a confirmed claim after the readback.
TEST_F(EngineCore, StartJournalsPendingThenConfirmedClaim) {
  Build();
  const std::string id = StartLease();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(journal_->saves.size(), 2u);
  auto first = ParseJson<Lease>(journal_->saves[0]);
  ASSERT_TRUE(first.Ok());
  EXPECT_TRUE(first->SleepPending);
  EXPECT_FALSE(first->SleepClaim);
  EXPECT_NE(journal_->saves[0].find(R"("sleepPending":true)"), std::string::npos);
  // A false flag is left out of the JSON altogether, while the empty app list is still written as
  // an array.
  EXPECT_EQ(journal_->saves[1].find("sleepPending"), std::string::npos);
  EXPECT_NE(journal_->saves[1].find(R"("sleepClaim":true)"), std::string::npos);
  EXPECT_NE(journal_->saves[1].find(R"("apps":[])"), std::string::npos);
  EXPECT_EQ(first->Peer, owner_);
  EXPECT_EQ(first->Boot, "boot-1");
  EXPECT_EQ(first->Deadline - first->Started, 3600);
  EXPECT_EQ(first->Started, clock_->Now().Unix());
  // The journal heard of the claim before the command and of its confirmation after.
  EXPECT_EQ(host_->calls,
            (std::vector<std::string>{"Power", "BootID", "PeerAlive 1000", "SetSleep 1", "Power"}));
  EXPECT_TRUE(host_->machine.power.SleepDisabled);
  Snapshot s = Status();
  EXPECT_TRUE(s.Owned);
  EXPECT_TRUE(s.SleepManaged);
}

// A lease blocks new starts in any phase, even for its own owner, because a second one would
// overwrite the record needed to undo the first.
TEST_F(EngineCore, StartRefusedWhileAnyLeaseExists) {
  Build();
  StartLease();
  EXPECT_EQ(engine_->Start(PeerOf(1001), DefaultConfig()).error.Message(), "lease-already-exists");
  // Tick reads the boot ID before anything else, so this one failure moves the running lease to
  // recovery.
  host_->FailNext("BootID");
  EXPECT_EQ(engine_->Tick().Message(), "host failure");
  EXPECT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(engine_->Start(owner_, DefaultConfig()).error.Message(), "lease-already-exists");
}

// The command reports success but changes nothing, so only the readback can tell that the start
// failed.
TEST_F(EngineCore, UnconfirmedStartIsUndoneByTheNextTick) {
  Build();
  host_->sleep_takes_effect = false;
  StatusResult r = engine_->Start(owner_, DefaultConfig());
  EXPECT_EQ(r.error.Message(), "sleep-readback-mismatch");
  EXPECT_EQ(r.status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(r.status.Reason, Reason::kStartUnverified);
  // Sleep never got disabled: the pending claim is released without a command.
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  // Tick passes the reason it found on to the teardown, so the status still tells why the start
  // failed after the lease is gone.
  EXPECT_EQ(Status().Reason, Reason::kStartUnverified);
  EXPECT_EQ(host_->Count("SetSleep 0"), 0);
  // A saved "null" is how the journal records that no lease is left.
  EXPECT_EQ(journal_->saves.back(), "null");
}

// Sleep is disabled but the claim was never confirmed, so the engine cannot prove the setting is
// its own. It leaves the setting alone and asks for manual recovery, as undoing it could revert
// someone else's choice.
TEST_F(EngineCore, PendingSleepClaimIsNeverUndone) {
  Build();
  // The empty error queues a success, which lets the reading before the command through and puts
  // the failure on the readback after it.
  host_->FailNext("Power", {});  // the first reading succeeds, the readback fails
  host_->FailNext("Power");
  StatusResult r = engine_->Start(owner_, DefaultConfig());
  EXPECT_EQ(r.error.Message(), "host failure");
  EXPECT_EQ(r.status.Reason, Reason::kStartUnverified);
  ASSERT_TRUE(host_->machine.power.SleepDisabled);

  EXPECT_EQ(engine_->Tick().Message(), "sleep-ownership-unverified");
  Snapshot s = Status();
  EXPECT_EQ(s.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(s.Reason, Reason::kManualRecoveryRequired);
  EXPECT_EQ(host_->Count("SetSleep 0"), 0);
  EXPECT_TRUE(host_->machine.power.SleepDisabled);
  // Manual: later ticks do nothing at all.
  clock_->Advance(std::chrono::minutes(5));
  // Clearing the log makes the next check strict: in the manual state Tick returns before it even
  // reads the boot ID, however much time has passed.
  host_->calls.clear();
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(host_->calls.empty());
}

// Three ways for a save to fail, told apart by what the journal holds afterwards: nothing new, the
// new lease without certainty that it will last, or the earlier pending copy.
TEST_F(EngineCore, StartJournalFailures) {
  Build();
  // A plain failure means the lease was not stored, so the engine can drop it and stay off.
  journal_->FailNext(MemoryJournal::Failure::kPlain);
  StatusResult r = engine_->Start(owner_, DefaultConfig());
  EXPECT_EQ(r.error.Message(), "journal write failed");
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(host_->Count("SetSleep"), 0);

  // Published but unconfirmed: adopted, sleep untouched, torn down after the delay.
  journal_->FailNext(MemoryJournal::Failure::kPublished);
  r = engine_->Start(owner_, DefaultConfig());
  EXPECT_EQ(r.status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(r.status.Reason, Reason::kJournalDurabilityUnverified);
  EXPECT_NE(r.status.SessionID, "");
  EXPECT_EQ(host_->Count("SetSleep"), 0);
  // This tick succeeds without acting because the retry time still lies ahead, which is why the
  // phase stays in recovery until the clock has moved.
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(host_->Count("SetSleep"), 0);

  // The confirming write fails: the claim is kept in memory and undone.
  journal_->FailNext(MemoryJournal::Failure::kNone);
  journal_->FailNext(MemoryJournal::Failure::kPlain);
  r = engine_->Start(owner_, DefaultConfig());
  EXPECT_EQ(r.status.Reason, Reason::kJournalFailed);
  EXPECT_TRUE(r.status.SleepManaged);
  // Journal and memory now differ: the stored copy still says pending, while memory holds the
  // confirmed claim. Memory decides, so the next tick may enable sleep again.
  EXPECT_TRUE(journal_->stored->SleepPending);
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
}

// An extension adds to the time left and makes the present the new start: 3600 - 100 + 60 = 3560
// seconds. The shortest accepted step is 60 seconds.
TEST_F(EngineCore, Extend) {
  Build();
  const std::string id = StartLease();
  EXPECT_EQ(engine_->Extend(PeerOf(1001), id, 600).error.Message(), "stale-owner");
  EXPECT_EQ(engine_->Extend(owner_, "", 600).error.Message(), "stale-owner");
  EXPECT_EQ(engine_->Extend(owner_, id, 59).error.Message(), "invalid-extension");
  clock_->Advance(std::chrono::seconds(100));
  StatusResult r = engine_->Extend(owner_, id, 60);
  EXPECT_TRUE(r.error.Ok());
  EXPECT_EQ(r.status.Remaining, 3560);
  EXPECT_EQ(journal_->stored->Started, clock_->Now().Unix());
  EXPECT_EQ(journal_->stored->Deadline, clock_->Now().Unix() + 3560);
  // At most 7 days ahead of now: 1 hour left - 60 s leaves room for 7 days minus that.
  EXPECT_EQ(engine_->Extend(owner_, id, 604800 - 3560 + 1).error.Message(), "invalid-extension");
  // 604800 - 3560 = 601240 seconds fills the seven days exactly; one second more was refused just
  // above.
  EXPECT_TRUE(engine_->Extend(owner_, id, 604800 - 3560).error.Ok());
  EXPECT_EQ(journal_->stored->Deadline - journal_->stored->Started, 604800);
  EXPECT_EQ(engine_->Extend(owner_, id, 60).error.Message(), "invalid-extension");

  // A wall clock set forward does not change the journalled remaining time.
  clock_->SetWallBy(std::chrono::hours(3));
  // This failure stays queued through the next call, which is refused on its range before any
  // save, and is used up by the extension after the clock advances.
  journal_->FailNext(MemoryJournal::Failure::kPlain);
  EXPECT_EQ(engine_->Extend(owner_, id, 60).error.Message(), "invalid-extension");
  clock_->Advance(std::chrono::seconds(120));
  EXPECT_EQ(engine_->Extend(owner_, id, 60).error.Message(), "journal write failed");
  // A failed save leaves the old deadline in force: 604800 - 120 = 604680 seconds. The repeated
  // call then adds its 60 and arrives at 604740.
  EXPECT_EQ(Status().Remaining, 604800 - 120);
  EXPECT_TRUE(engine_->Extend(owner_, id, 60).error.Ok());
  EXPECT_EQ(journal_->stored->Deadline, clock_->Now().Unix() + 604800 - 60);

  // Only 604740 seconds were left, so the lease is past its deadline. No tick has run yet, so
  // Extend has to check expiry itself.
  clock_->Advance(std::chrono::seconds(604800));
  EXPECT_EQ(engine_->Extend(owner_, id, 60).error.Message(), "lease-expired");
}

TEST_F(EngineCore, ExtendOutsideRunningAndPublishedExtension) {
  Build();
  const std::string id = StartLease();
  journal_->FailNext(MemoryJournal::Failure::kPublished);
  StatusResult r = engine_->Extend(owner_, id, 600);
  EXPECT_EQ(r.status.Reason, Reason::kJournalDurabilityUnverified);
  EXPECT_EQ(r.status.Remaining, 4200);  // the copy was adopted
  // The adopted copy left the lease in recovery, where no further extension is accepted, even with
  // a valid owner, ID and length.
  EXPECT_EQ(engine_->Extend(owner_, id, 600).error.Message(), "invalid-extension");
}

// End insists on the owner and the exact session. Disconnected returns success when nothing
// matches, since a client that holds no lease may exit too.
TEST_F(EngineCore, EndAndDisconnect) {
  Build();
  std::string id = StartLease();
  EXPECT_EQ(engine_->End(owner_, "").error.Message(), "stale-owner");
  EXPECT_EQ(engine_->End(PeerOf(1001), id).error.Message(), "stale-owner");
  StatusResult r = engine_->End(owner_, id);
  EXPECT_TRUE(r.error.Ok());
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kUserEnded);
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
  EXPECT_EQ(journal_->saves.back(), "null");

  id = StartLease();
  // The first list holds one empty string and is not an empty list: it names a session that
  // matches nothing, so the lease goes on.
  const std::vector<std::string> empty{""}, wrong{"x"}, right{id};
  Peer other = owner_;
  // Same PID but another start time, as when the system reuses a PID, so this exit must not end
  // the owner's lease.
  other.Start += 1;
  EXPECT_TRUE(engine_->Disconnected(owner_, empty).Ok());
  EXPECT_TRUE(engine_->Disconnected(owner_, wrong).Ok());
  EXPECT_TRUE(engine_->Disconnected(other, right).Ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  EXPECT_TRUE(engine_->Disconnected(owner_, right).Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(Status().Reason, Reason::kClientExited);

  StartLease();
  EXPECT_TRUE(engine_->Disconnected(owner_, {}).Ok());  // no session given
  EXPECT_EQ(Status().Reason, Reason::kClientExited);
}

// Stop reports through its argument whose lease it ended, and leaves the argument empty if there
// was none.
TEST_F(EngineCore, StopEndsTheLeaseAsItsOwnerWouldAndNoneStartsAfter) {
  Build();
  std::optional<Peer> ended;
  EXPECT_TRUE(engine_->Stop(ended).Ok());  // nothing to end
  EXPECT_FALSE(ended);

  // A stopped engine refuses new leases, so the second half needs a fresh one.
  Build();
  StartLease();
  EXPECT_TRUE(engine_->Stop(ended).Ok());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, owner_);
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(Status().Reason, Reason::kDaemonStopped);
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
  EXPECT_EQ(journal_->saves.back(), "null");
  EXPECT_EQ(engine_->Start(owner_, DefaultConfig()).error.Message(), "daemon-unavailable");
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
}

// The host's inhibitor shows the lease exactly while its sleep claim holds:
// taken once sleep was disabled and confirmed, gone with every end.
TEST_F(EngineCore, InhibitorShowsTheLeaseWhileItsSleepClaimHolds) {
  // Each entry ends a running lease by a different route, and the loop expects the same result
  // from all five: phase off and no inhibitor.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> ends = {
      {"the owner's end", [&](const std::string& id) { (void)engine_->End(owner_, id); }},
      {"the client's exit",
       [&](const std::string& id) {
         (void)engine_->Disconnected(owner_, std::vector<std::string>{id});
       }},
      {"the deadline",
       [&](const std::string&) {
         // Exactly the default lease length; at zero seconds left the lease counts as expired.
         clock_->Advance(std::chrono::seconds(3600));
         (void)engine_->Tick();
       }},
      {"sleep enabled by someone else",
       [&](const std::string&) {
         // Tick takes a sleep setting that is no longer disabled as a change from outside and ends
         // the lease.
         host_->machine.power.SleepDisabled = false;
         (void)engine_->Tick();
       }},
      {"the daemon's stop",
       [&](const std::string&) {
         std::optional<Peer> owner;
         (void)engine_->Stop(owner);
       }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    Build();
    const std::string id = StartLease();
    ASSERT_TRUE(host_->machine.inhibition);
    EXPECT_EQ(*host_->machine.inhibition,
              (testing::Inhibition{owner_, journal_->stored->Deadline}));
    // An ordinary tick must not take the inhibitor again. The total after the loop confirms it:
    // five leases, five calls.
    ASSERT_TRUE(engine_->Tick().Ok());
    end(id);
    EXPECT_EQ(Status().Phase, Phase::kOff);
    EXPECT_FALSE(host_->machine.inhibition);
  }
  EXPECT_EQ(host_->inhibits, 5);
  EXPECT_EQ(host_->early_inhibits, 0);
}

// The inhibitor follows the confirmed claim and not the phase: absent after an unconfirmed start,
// present in recovery as long as sleep is still disabled for the lease.
TEST_F(EngineCore, InhibitorNeverWithoutAClaimAndKeptWhileSleepCannotBeRestored) {
  Build();
  host_->sleep_takes_effect = false;  // the readback shows sleep still allowed
  EXPECT_EQ(engine_->Start(owner_, DefaultConfig()).error.Message(), "sleep-readback-mismatch");
  ASSERT_TRUE(engine_->Tick().Ok());  // undoes the start
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(host_->inhibits, 0);
  host_->sleep_takes_effect = true;

  const std::string id = StartLease();
  clock_->Advance(std::chrono::seconds(100));
  ASSERT_TRUE(engine_->Extend(owner_, id, 600).error.Ok());
  ASSERT_TRUE(host_->machine.inhibition);
  EXPECT_EQ(host_->machine.inhibition->deadline, journal_->stored->Deadline);  // renewed
  // One call for the start and one for the extension, which has to carry the new deadline.
  EXPECT_EQ(host_->inhibits, 2);

  // The teardown cannot enable sleep, so the lease stays in recovery, and the tick ten seconds
  // later tries again.
  host_->FailNext("SetSleep");
  EXPECT_FALSE(engine_->End(owner_, id).error.Ok());
  EXPECT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  EXPECT_TRUE(host_->machine.inhibition);  // sleep is still held off for the lease
  clock_->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(host_->machine.inhibition);

  // After a restart the lease in the journal is only undone: no inhibitor.
  StartLease();
  host_->machine.inhibition.reset();  // it died with the old process
  Build();
  ASSERT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Reason, Reason::kHelperRestarted);
  // Start, extension and second start make three; adopting the journalled lease after the restart
  // adds none.
  EXPECT_EQ(host_->inhibits, 3);
  EXPECT_FALSE(host_->machine.inhibition);
}

// Begins each test with a running lease and two more live processes of the same user, so that a
// refusal comes from a process's role and not from a different UID.
class HandoffTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the lines below already use the fixture's host and
    // engine.
    EngineFixture::SetUp();
    AddProcess(1001, 1, testing::kOwnerUID);  // the successor
    AddProcess(1002, 1, testing::kOwnerUID);  // another process of the user
    Build();
    id_ = StartLease();
  }
  Peer successor_ = PeerOf(1001);
  Peer sibling_ = PeerOf(1002);
  std::string id_;
};

// Any process of the lease's user that knows the session may prepare, but only one successor can
// be recorded. Its death does not free the place: a new prepare is still refused, only with
// another message.
TEST_F(HandoffTest, PrepareRules) {
  EXPECT_EQ(engine_->PrepareHandoff(PeerOf(3000, 502), id_).error.Message(), "stale-owner");
  EXPECT_EQ(engine_->PrepareHandoff(successor_, "nope").error.Message(), "stale-owner");
  EXPECT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  EXPECT_TRUE(journal_->stored->HandoffPending);
  EXPECT_EQ(journal_->stored->HandoffPeer, successor_);
  EXPECT_EQ(Status().Phase, Phase::kRunning);

  EXPECT_EQ(engine_->PrepareHandoff(successor_, id_).error.Message(),
            "permanent-handoff-unverified");
  EXPECT_EQ(engine_->PrepareHandoff(sibling_, id_).error.Message(), "another-owner");
  RemoveProcess(1001);
  EXPECT_EQ(engine_->PrepareHandoff(sibling_, id_).error.Message(), "permanent-handoff-unverified");
}

// A prepare needs a live owner and time left, even if no tick has noticed the change and the phase
// still reads running.
TEST_F(HandoffTest, PrepareRefusedUnlessRunningUnexpiredAndAlive) {
  EXPECT_TRUE(engine_->PrepareHandoff(owner_, id_).error.Ok());  // the owner may succeed itself
  ASSERT_TRUE(engine_->AbortHandoff(owner_, id_).error.Ok());

  RemoveProcess(1000);
  EXPECT_EQ(engine_->PrepareHandoff(successor_, id_).error.Message(), "stale-owner");
  AddProcess(1000, 1, testing::kOwnerUID, "com.korvan.quor");
  clock_->Advance(std::chrono::seconds(3600));
  EXPECT_EQ(engine_->PrepareHandoff(successor_, id_).error.Message(), "stale-owner");
  // Tick checks the deadline before the owner, and ending the lease also clears it from the
  // journal.
  EXPECT_TRUE(engine_->Tick().Ok());  // deadline
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(journal_->stored.has_value());
}

TEST_F(HandoffTest, PrepareRefusedInRecovery) {
  host_->FailNext("BootID");
  (void)engine_->Tick();  // the phase checked below is what counts
  ASSERT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(engine_->PrepareHandoff(successor_, id_).error.Message(), "stale-owner");
}

// Only the recorded successor may commit, and the sleep state it expects must match the fresh
// reading. A refused commit leaves the handoff prepared, so the right call can still follow.
TEST_F(HandoffTest, CommitKeepsSleepAsTheSuccessorWants) {
  EXPECT_EQ(engine_->Handoff(successor_, id_, true).error.Message(), "handoff-not-prepared");
  ASSERT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  EXPECT_EQ(engine_->Handoff(PeerOf(3000, 502), id_, true).error.Message(), "another-owner");
  EXPECT_EQ(engine_->Handoff(sibling_, id_, true).error.Message(), "another-owner");
  // False says the successor expects sleep to be allowed, while the reading shows it disabled.
  EXPECT_EQ(engine_->Handoff(successor_, id_, false).error.Message(), "sleep-readback-mismatch");
  EXPECT_TRUE(journal_->stored->HandoffPending);

  host_->calls.clear();
  StatusResult r = engine_->Handoff(successor_, id_, true);
  EXPECT_TRUE(r.error.Ok()) << r.error.Message();
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kManualHandoff);
  EXPECT_TRUE(host_->machine.power.SleepDisabled);
  EXPECT_FALSE(host_->machine.inhibition);  // the setting is the successor's now
  EXPECT_EQ(host_->Count("SetSleep"), 0);
  ASSERT_GE(host_->calls.size(), 2u);
  EXPECT_EQ(host_->calls[0], "InvalidatePower");  // a fresh reading, not a cached one
  EXPECT_EQ(host_->calls[1], "Power");
  EXPECT_EQ(journal_->saves.back(), "null");
}

// A handoff passes on the sleep setting alone; low-power mode claimed by the lease is still
// switched back.
TEST_F(HandoffTest, CommitStillUndoesLowPowerAndWorksWithoutCacheCapability) {
  auto plain = std::make_shared<testing::PlainHost>(host_);
  // A new journal hides the lease opened in SetUp, and sleep is allowed again, because Start
  // refuses when it finds sleep already disabled.
  journal_ = std::make_shared<MemoryJournal>();
  host_->machine.power.SleepDisabled = false;
  Build(plain);
  id_ = StartLease();
  // Level 2 makes Tick claim low-power mode without ending the lease, which happens from level 3.
  host_->machine.power.Thermal = 2;
  ASSERT_TRUE(engine_->Tick().Ok());
  ASSERT_EQ(host_->machine.power.LowPower, true);
  ASSERT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  StatusResult r = engine_->Handoff(successor_, id_, true);
  EXPECT_TRUE(r.error.Ok()) << r.error.Message();
  EXPECT_EQ(host_->machine.power.LowPower, false);
  EXPECT_TRUE(host_->machine.power.SleepDisabled);
  EXPECT_EQ(host_->Count("InvalidatePower"), 0);
}

// Once a handoff is prepared, aborting belongs to the recorded successor; even the lease's owner
// is refused unless it named itself.
TEST_F(HandoffTest, AbortKeepsOrEndsTheLease) {
  ASSERT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  EXPECT_EQ(engine_->AbortHandoff(sibling_, id_).error.Message(), "stale-owner");
  EXPECT_EQ(engine_->AbortHandoff(owner_, id_).error.Message(), "stale-owner");
  StatusResult r = engine_->AbortHandoff(successor_, id_);
  EXPECT_TRUE(r.error.Ok());
  EXPECT_EQ(r.status.Phase, Phase::kRunning);
  EXPECT_FALSE(journal_->stored->HandoffPending);
  EXPECT_EQ(journal_->stored->HandoffPeer, Peer{});

  ASSERT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  RemoveProcess(1000);  // the owner is gone: nobody holds the lease any more
  r = engine_->AbortHandoff(successor_, id_);
  EXPECT_TRUE(r.error.Ok()) << r.error.Message();
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kHandoffCanceled);
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
}

// With a handoff prepared the sleep setting may already be the successor's, so ending the lease
// leaves sleep disabled and waits for an explicit recovery.
TEST_F(HandoffTest, TeardownWhilePreparedDemandsManualRecovery) {
  ASSERT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  StatusResult r = engine_->End(owner_, id_);
  EXPECT_EQ(r.error.Message(), "permanent-handoff-unverified");
  EXPECT_EQ(r.status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  EXPECT_TRUE(host_->machine.power.SleepDisabled);
  EXPECT_TRUE(host_->machine.inhibition);  // the claim still holds
  EXPECT_EQ(host_->Count("SetSleep 0"), 0);

  // A recover from the successor clears the handoff, then restores sleep.
  r = engine_->Recover(successor_, id_);
  EXPECT_TRUE(r.error.Ok()) << r.error.Message();
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kUserRecovery);
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
  EXPECT_FALSE(host_->machine.inhibition);
  EXPECT_EQ(journal_->saves.back(), "null");
}

// The failed call still leaves its handoff in force, because the adopted copy holds it. The caller
// must not take the error to mean that nothing was prepared.
TEST_F(HandoffTest, PublishedPrepareIsAdoptedAndFails) {
  journal_->FailNext(MemoryJournal::Failure::kPublished);
  StatusResult r = engine_->PrepareHandoff(successor_, id_);
  EXPECT_EQ(r.status.Reason, Reason::kJournalDurabilityUnverified);
  // The handoff is in force: the retried teardown keeps sleep disabled.
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_EQ(engine_->Tick().Message(), "permanent-handoff-unverified");
  EXPECT_EQ(Status().Reason, Reason::kManualRecoveryRequired);
  EXPECT_TRUE(host_->machine.power.SleepDisabled);
}

// While the lease runs and its owner lives, another process of the user cannot recover it. Once
// the owner is gone, the same call succeeds.
TEST_F(HandoffTest, RecoverRules) {
  EXPECT_EQ(engine_->Recover(PeerOf(3000, 502), id_).error.Message(), "stale-owner");
  EXPECT_EQ(engine_->Recover(sibling_, "").error.Message(), "stale-owner");
  EXPECT_EQ(engine_->Recover(sibling_, id_).error.Message(), "another-owner");
  RemoveProcess(1000);
  StatusResult r = engine_->Recover(sibling_, id_);
  EXPECT_TRUE(r.error.Ok());
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kUserRecovery);
  EXPECT_EQ(journal_->saves.back(), "null");
}

// The recorded successor comes before the owner for as long as it lives, and a refused recovery
// must leave the pending handoff in place.
TEST_F(HandoffTest, RecoverWithPreparedHandoffNeedsTheSuccessorWhileItLives) {
  ASSERT_TRUE(engine_->PrepareHandoff(successor_, id_).error.Ok());
  EXPECT_EQ(engine_->Recover(owner_, id_).error.Message(), "another-owner");
  EXPECT_TRUE(journal_->stored->HandoffPending);
  RemoveProcess(1001);
  EXPECT_TRUE(engine_->Recover(owner_, id_).error.Ok());
  EXPECT_EQ(Status().Reason, Reason::kUserRecovery);
}

TEST_F(HandoffTest, RecoverInManualStateRunsTeardownAgain) {
  // A stop that was never confirmed keeps the lease in manual recovery.
  host_->sleep_takes_effect = false;
  host_->machine.power.SleepDisabled = true;  // someone else's setting
  // Edits a copy of the stored lease back to an unconfirmed claim; the engine built next sees it
  // together with sleep already disabled and cannot tell whose setting that is.
  Lease l = *journal_->stored;
  l.SleepClaim = false;
  l.SleepPending = true;
  journal_->stored = l;
  Build();
  ASSERT_EQ(engine_->Tick().Message(), "sleep-ownership-unverified");
  ASSERT_EQ(Status().Reason, Reason::kManualRecoveryRequired);

  StatusResult r = engine_->Recover(sibling_, id_);  // any process of the user, in recovery
  EXPECT_EQ(r.error.Message(), "sleep-ownership-unverified");
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  // The failed recovery leaves the lease in the manual state with no timed retry, so a tick a
  // minute later still makes no host call.
  host_->calls.clear();
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(host_->calls.empty());

  // With sleep allowed again there is nothing left to undo, so the pending claim can be dropped
  // and the same recovery call now succeeds.
  host_->machine.power.SleepDisabled = false;  // the user settled it
  r = engine_->Recover(sibling_, id_);
  EXPECT_TRUE(r.error.Ok());
  EXPECT_EQ(r.status.Phase, Phase::kOff);
}

}  // namespace
}  // namespace keepawake::engine
