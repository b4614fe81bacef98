// The monitoring tick, low-power mode and teardown; pausing and resuming the
// configured applications on lid changes.
#include <gtest/gtest.h>

#include <functional>

#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::engine {
namespace {

using testing::EngineFixture;
using testing::MemoryJournal;

// Drives the engine through Tick() against a fake host, an in-memory journal and a clock moved by
// hand. A typical test starts a lease, changes the fake machine, ticks, and compares the reported
// status, the stored lease and the recorded host calls. Failures are injected one call at a time,
// and advancing the clock by ten seconds makes the retry of a failed teardown due. The tests on
// this fixture get a built engine from SetUp, while those on PauseTest build it themselves once
// processes and configuration are in place.
class TickTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Build();
  }
  // The reason outlives the lease, so it can still be read in the off state. The empty journal is
  // what shows the teardown finished, since a failed one leaves the lease stored.
  void ExpectOff(std::string_view why) {
    Snapshot s = Status();
    EXPECT_EQ(s.Phase, Phase::kOff);
    EXPECT_EQ(Text(s.Reason), why);
    EXPECT_FALSE(journal_->stored.has_value());
  }
  // A reference into the fake machine: a value written here is what the engine reads next, and
  // what the engine switches on the host shows up here.
  keepawake::Power& Power() { return host_->machine.power; }
};

TEST_F(TickTest, WithoutLeaseDoesNothing) {
  // Tick returns before its first host call when there is no lease, so not even the boot session
  // is read.
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_EQ(journal_->attempts, 0);
}

TEST_F(TickTest, BootChecks) {
  StartLease();
  // An error from BootID goes to Fail, not Teardown: the lease stays, and the engine waits in
  // recovery-needed with a retry time.
  host_->FailNext("BootID");
  EXPECT_EQ(engine_->Tick().Message(), "host failure");
  EXPECT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(Status().Reason, Reason::kBootUnverified);
  // Within the retry delay the tick does nothing; after it, teardown with
  // the stored reason.
  host_->calls.clear();
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(host_->calls.empty());
  // This reaches the retry time exactly. Tick holds back only while now is before it, so second 10
  // already runs the teardown that second 9 did not.
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(engine_->Tick().Ok());
  ExpectOff("boot-unverified");
  EXPECT_FALSE(Power().SleepDisabled);

  StartLease();
  // A readable boot session that differs from the lease's leads to teardown in the same tick, with
  // no retry delay first.
  host_->machine.boot = "boot-2";
  EXPECT_TRUE(engine_->Tick().Ok());
  ExpectOff("boot-changed");
}

TEST_F(TickTest, WallClockSetBackEndsSetForwardDoesNot) {
  StartLease();
  // Only the wall clock jumps here. The lease's remaining time is measured on the monotonic clock,
  // so two days forward do not use up its hour.
  clock_->SetWallBy(std::chrono::hours(48));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  // Takes back the 48 hours and one second more, which puts the wall clock one second before the
  // lease's start; that comparison alone ends the lease.
  clock_->SetWallBy(-std::chrono::hours(48) - std::chrono::seconds(1));
  EXPECT_TRUE(engine_->Tick().Ok());
  ExpectOff("deadline");
}

TEST_F(TickTest, DeadlineUsesMonotonicTime) {
  StartLease();
  // The fixture's lease lasts 3600 seconds: at 3599 it still runs, and at exactly 3600 it counts
  // as expired.
  clock_->Advance(std::chrono::seconds(3599));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(engine_->Tick().Ok());
  ExpectOff("deadline");
}

TEST_F(TickTest, EndReasons) {
  struct Case {
    const char* want;
    void (*change)(testing::FakeHost&);
  } cases[] = {
      {"client-exited", [](testing::FakeHost& h) { h.machine.processes.clear(); }},
      {"external-change", [](testing::FakeHost& h) { h.machine.power.SleepDisabled = false; }},
      {"thermal-critical", [](testing::FakeHost& h) { h.machine.power.Thermal = 3; }},
      {"battery-floor",
       [](testing::FakeHost& h) {
         // The charge is compared only on battery. With an EndFloor of 10, 9 ends the lease, and
         // it does so before the low-power step could claim anything.
         h.machine.power.Charging = false;
         h.machine.power.Percent = 9;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    // The cases share one host, so the process table and the power reading are put back first;
    // otherwise the owner removed by the first case would still be missing in the next.
    host_->machine.processes.clear();
    AddProcess(1000, 1, testing::kOwnerUID);
    Power() = keepawake::Power{false, false, 80, true, true, 0, false};
    StartLease();
    // Drops the calls made while starting, so that the count of sleep commands below covers the
    // tick alone.
    host_->calls.clear();
    tc.change(*host_);
    EXPECT_TRUE(engine_->Tick().Ok());
    ExpectOff(tc.want);
    EXPECT_FALSE(Power().SleepDisabled);
    // Sleep that someone else enabled is released without a command.
    EXPECT_EQ(host_->Count("SetSleep 0"), std::string_view(tc.want) == "external-change" ? 0 : 1);
  }
}

TEST_F(TickTest, PowerUnreadableFailsTheTick) {
  StartLease();
  host_->FailNext("Power");
  EXPECT_EQ(engine_->Tick().Message(), "host failure");
  EXPECT_EQ(Status().Reason, Reason::kPowerUnverified);
  // Without a power reading nothing is undone; the stored lease keeps the record that the retry
  // works from.
  EXPECT_TRUE(journal_->stored.has_value());
}

TEST_F(TickTest, BatteryFloorAndUnreadableBattery) {
  StartLease();
  Power().Charging = false;
  Power().Percent = 10;      // exactly EndFloor
  // 10 is below the low-power floor of 30, so low-power mode would be wanted. A claim needs a
  // reading of exactly false, and an unset value is not that.
  Power().LowPower.reset();  // keeps low-power mode out of the way
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);

  Power().Percent.reset();
  EXPECT_TRUE(engine_->Tick().Ok());  // one unreadable tick is tolerated
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  Power().Charging = true;
  EXPECT_TRUE(engine_->Tick().Ok());  // mains power resets the count
  // The count of unreadable ticks goes 1, then 0 on mains, then 1 and 2, and 2 ends the lease.
  // Without the reset, the next tick would already be the second miss.
  Power().Charging = false;
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  EXPECT_TRUE(engine_->Tick().Ok());
  ExpectOff("battery-unreadable");
}

TEST_F(TickTest, LowPowerClaimedAndReleased) {
  StartLease();
  Power().Thermal = 2;
  const std::size_t before = journal_->saves.size();
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Power().LowPower, true);
  // One write announces the change before the command and one confirms it after the readback, so a
  // crash in between leaves a trace of a possible change.
  ASSERT_EQ(journal_->saves.size(), before + 2);
  EXPECT_NE(journal_->saves[before].find(R"("lowPowerClaim":false,"lowPowerPending":true)"),
            std::string::npos);
  // The pending mark is left out of the JSON once it is false, which is why "frozen" follows the
  // claim directly. Both searches depend on the order of the fields.
  EXPECT_NE(journal_->saves[before + 1].find(R"("lowPowerClaim":true,"frozen")"),
            std::string::npos);
  EXPECT_EQ(host_->Count("SetLowPower 1"), 1);
  EXPECT_EQ(Status().Power->LowPower, true);

  EXPECT_TRUE(engine_->Tick().Ok());  // still wanted, already held: nothing new
  EXPECT_EQ(host_->Count("SetLowPower"), 1);

  // Cooling down removes the wish while the claim is held, and that combination is what makes the
  // tick restore the mode.
  Power().Thermal = 0;
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Power().LowPower, false);
  EXPECT_FALSE(journal_->stored->LowPowerClaim);
  EXPECT_EQ(host_->Count("SetLowPower 0"), 1);

  // On battery below the low-power floor it is wanted as well.
  Power().Charging = false;
  // The floor is exclusive and has no margin: 29 is below 30 and claims the mode, and 30 releases
  // it on the very next tick.
  Power().Percent = 29;
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(journal_->stored->LowPowerClaim);
  Power().Percent = 30;
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_FALSE(journal_->stored->LowPowerClaim);
}

// Because the mode was on before it was wanted, no claim is ever recorded, and without a claim
// neither the cooled machine nor End has anything to switch off.
TEST_F(TickTest, UsersOwnLowPowerModeIsNeverTouched) {
  Power().LowPower = true;
  const std::string id = StartLease();
  Power().Thermal = 2;
  EXPECT_TRUE(engine_->Tick().Ok());
  Power().Thermal = 0;
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(engine_->End(owner_, id).error.Ok());
  EXPECT_EQ(host_->Count("SetLowPower"), 0);
  EXPECT_EQ(Power().LowPower, true);
}

TEST_F(TickTest, LowPowerFailures) {
  StartLease();
  Power().Thermal = 2;
  // The announcing write fails, so the changed copy is not adopted and the host is never asked:
  // neither the machine nor the stored lease shows a trace of low-power mode.
  journal_->FailNext(MemoryJournal::Failure::kPlain);
  EXPECT_EQ(engine_->Tick().Message(), "journal write failed");
  EXPECT_EQ(Status().Reason, Reason::kJournalFailed);
  EXPECT_EQ(host_->Count("SetLowPower"), 0);
  EXPECT_FALSE(journal_->stored->LowPowerPending);

  // Not confirmed by the readback: never switched off by the daemon, and
  // while it is on, teardown cannot tell whose setting it is.
  clock_->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(engine_->Tick().Ok());  // the retried teardown ends the lease
  Power().Thermal = 2;
  StartLease();
  // The host accepts the command but the mode stays off. The readback then differs from true, and
  // the lease keeps its pending mark instead of gaining a claim.
  host_->low_power_takes_effect = false;
  EXPECT_EQ(engine_->Tick().Message(), "low-power-readback-mismatch");
  EXPECT_EQ(Status().Reason, Reason::kLowPowerUnverified);
  EXPECT_TRUE(journal_->stored->LowPowerPending);
  Power().LowPower = true;  // took effect late
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_EQ(engine_->Tick().Message(), "low-power-ownership-unverified");
  EXPECT_EQ(Status().Reason, Reason::kManualRecoveryRequired);
  EXPECT_EQ(host_->Count("SetLowPower 0"), 0);
  // The sleep claim was still undone.
  EXPECT_FALSE(Power().SleepDisabled);
  EXPECT_FALSE(journal_->stored->SleepClaim);
}

TEST_F(TickTest, ManualStateStopsAllTicks) {
  StartLease();
  Power().Thermal = 2;
  host_->low_power_takes_effect = false;
  (void)engine_->Tick();  // the state checked below is what counts
  Power().LowPower = true;
  host_->calls.clear();
  const std::string id = Status().SessionID;
  // End attempts the teardown at once, although the failed tick's retry delay has not passed; that
  // delay holds back ticks only.
  EXPECT_EQ(engine_->End(owner_, id).error.Message(), "low-power-ownership-unverified");
  host_->calls.clear();
  // An hour is far beyond the retry delay, so only the manual state can explain why the tick makes
  // no host call. The lease's own deadline is not looked at either.
  clock_->Advance(std::chrono::hours(1));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(host_->calls.empty());
}

TEST_F(TickTest, SleepRestoreNotConfirmed) {
  const std::string id = StartLease();
  // The command to enable sleep succeeds without changing the machine. Teardown notices, and keeps
  // the claim in the journal so that the attempt can be repeated.
  host_->sleep_takes_effect = false;
  StatusResult r = engine_->End(owner_, id);
  EXPECT_EQ(r.error.Message(), "sleep-restore-unverified");
  EXPECT_EQ(r.status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(r.status.Reason, Reason::kRecoveryFailed);
  EXPECT_TRUE(r.status.SleepManaged);
  EXPECT_TRUE(journal_->stored->SleepClaim);
  // Retried after the delay once sleep can be enabled.
  host_->sleep_takes_effect = true;
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine_->Tick().Ok());
  // A retry hands the stored reason to Teardown, so the final status names the failed attempt and
  // not the End that began it.
  ExpectOff("recovery-failed");
}

TEST_F(TickTest, TeardownFailuresKeepTheLease) {
  const std::string id = StartLease();
  // The first attempt cannot read the power state and therefore changes nothing: the claim stays
  // stored and sleep stays disabled.
  host_->FailNext("Power");
  StatusResult r = engine_->End(owner_, id);
  EXPECT_EQ(r.status.Reason, Reason::kPowerUnverified);
  EXPECT_TRUE(journal_->stored->SleepClaim);
  EXPECT_TRUE(Power().SleepDisabled);

  clock_->Advance(std::chrono::seconds(10));
  // The second attempt gets further: sleep is enabled again, but the lease remains because its
  // record could not be removed. The third has only that left to finish.
  journal_->FailNext(MemoryJournal::Failure::kPlain);  // clearing the journal
  EXPECT_FALSE(engine_->Tick().Message().empty());
  EXPECT_EQ(Status().Reason, Reason::kJournalFailed);
  EXPECT_FALSE(Power().SleepDisabled);

  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine_->Tick().Ok());
  ExpectOff("journal-failed");
}

// SetUp leaves the engine unbuilt, so a test can still add processes or edit config_ before it
// calls StartWith.
class PauseTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    AddProcess(2000, 1, testing::kOwnerUID, "com.example.build", "Builder");
    // A child without a bundle of its own; it is paused only because its parent, 2000, belongs to
    // a configured app.
    AddProcess(2001, 2000, testing::kOwnerUID);
    AddProcess(2100, 1, testing::kOwnerUID, "org.sample.index", "Indexer");
    config_.Apps =
        std::vector<std::string>{"com.example.build", "org.sample.index", "net.absent.app"};
  }
  // A host given here is what the engine talks to instead of host_; a wrapper around host_ still
  // lets the test watch and change the same machine.
  void StartWith(const std::shared_ptr<Host>& over = nullptr) {
    Build(over);
    id_ = StartLease(config_);
  }
  void SetLid(bool closed) { host_->machine.power.LidClosed = closed; }
  // The process must exist in the fake table, as the result of Find is dereferenced unchecked.
  bool Stopped(std::int64_t pid) { return host_->machine.Find(pid)->Stopped; }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    for (const AppRow& r : Status().Apps) out.push_back(r.Reason);
    return out;
  }

  Config config_ = testing::DefaultConfig();
  std::string id_;
};

// A lid-close tick reads the process table without the engine's lock:
// requests and another tick run meanwhile (here, inside the read), and the
// reading is used only for the lease and lid state it was taken for.
TEST_F(PauseTest, ProcessTableIsReadWithoutTheLock) {
  struct Case {
    const char* name;
    std::function<void()> during;
    int signals;  // processes stopped once the tick returns
    Phase phase;
  } cases[] = {
      {"status and extend: the pause goes ahead",
       [this] {
         // Both calls take the engine's mutex, so they could not complete here if Tick still held
         // it. Extending moves the deadline but keeps the lease's ID and the lid count, so the
         // reading stays valid.
         EXPECT_EQ(Status().Phase, Phase::kRunning);
         EXPECT_TRUE(engine_->Extend(owner_, id_, 600).error.Ok());
       },
       3, Phase::kRunning},
      {"the lease ended: nothing is stopped",
       [this] { EXPECT_TRUE(engine_->End(owner_, id_).error.Ok()); }, 0, Phase::kOff},
      {"another lease started: the reading is dropped",
       [this] {
         EXPECT_TRUE(engine_->End(owner_, id_).error.Ok());
         // The new lease is running too, so the phase check alone would let the old reading
         // through; the differing ID is what rejects it.
         id_ = StartLease(config_);
       },
       0, Phase::kRunning},
      {"another tick paused first: one pass only", [this] { EXPECT_TRUE(engine_->Tick().Ok()); }, 3,
       Phase::kRunning},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new host starts with running processes and no recorded calls. It also leaves behind the
    // previous callback, which refers to a variable of its own iteration.
    host_ = std::make_shared<testing::FakeHost>();
    journal_ = std::make_shared<MemoryJournal>();
    SetUp();
    StartWith();
    SetLid(true);
    bool fired = false;
    host_->on_call = [&](const std::string& op) {
      if (op != "Processes" || fired) return;
      // Set before the action runs: the last case ticks again from inside the read, and its own
      // read of the table would otherwise recurse.
      fired = true;
      tc.during();
    };
    EXPECT_TRUE(engine_->Tick().Ok());
    ASSERT_TRUE(fired);
    // In the last case, if the outer tick noted lid count n, the inner one raises it to n+1 on
    // deciding and n+2 on finishing. The outer reading no longer matches, so the signals stay at 3
    // instead of 6.
    EXPECT_EQ(host_->Count("Signal"), tc.signals);
    EXPECT_EQ(Status().Phase, tc.phase);
    if (tc.phase == Phase::kOff) {
      EXPECT_FALSE(journal_->stored.has_value());
      EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
      continue;
    }
    // The lease in force is paused by exactly one pass, now or on the next tick.
    EXPECT_TRUE(engine_->Tick().Ok());
    EXPECT_EQ(host_->Count("Signal"), 3);
    ASSERT_TRUE(journal_->stored.has_value());
    EXPECT_EQ(journal_->stored->ID, id_);
    EXPECT_EQ(journal_->stored->Frozen.size(), 3u);
    EXPECT_TRUE(Stopped(2000) && Stopped(2001) && Stopped(2100));
  }
}

TEST_F(PauseTest, LidClosedPausesLidOpenResumes) {
  StartWith();
  const std::size_t before = journal_->saves.size();
  SetLid(true);
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(Stopped(2000) && Stopped(2001) && Stopped(2100));
  EXPECT_FALSE(Stopped(1000));
  // Two writes per process: announced, then confirmed.
  ASSERT_EQ(journal_->saves.size(), before + 6);
  // Even offsets hold announcements and odd ones confirmations. For i = 1, the write at offset 2
  // lists two processes with the last not yet marked stopped, and offset 3 marks it.
  for (std::size_t i = 0; i < 3; ++i) {
    auto announced = ParseJson<Lease>(journal_->saves[before + 2 * i]);
    auto confirmed = ParseJson<Lease>(journal_->saves[before + 2 * i + 1]);
    ASSERT_TRUE(announced.Ok() && confirmed.Ok());
    ASSERT_EQ(announced->Frozen.size(), i + 1);
    EXPECT_FALSE(announced->Frozen.back().Stopped);
    EXPECT_TRUE(confirmed->Frozen.back().Stopped);
  }
  EXPECT_EQ(journal_->stored->Frozen[1].PID, 2001);
  // The child is attributed to its parent's app, which lets a later failure to continue it be
  // shown on the right row.
  EXPECT_EQ(journal_->stored->Frozen[1].PauseApps, std::vector<std::string>{"com.example.build"});
  Snapshot s = Status();
  ASSERT_EQ(s.Apps.size(), 3u);
  EXPECT_EQ(s.Apps[0], (AppRow{"com.example.build", "Builder", "paused", true}));
  EXPECT_EQ(s.Apps[1], (AppRow{"org.sample.index", "Indexer", "paused", true}));
  EXPECT_EQ(s.Apps[2], (AppRow{"net.absent.app", "net.absent.app", "not-running", false}));

  EXPECT_TRUE(engine_->Tick().Ok());  // the lid stays closed: nothing new
  EXPECT_EQ(host_->Count("Signal"), 3);

  SetLid(false);
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
  EXPECT_TRUE(journal_->stored->Frozen.empty());
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"resumed", "resumed", "not-running"}));
  EXPECT_EQ(Status().Phase, Phase::kRunning);
}

TEST_F(PauseTest, UnknownLidChangesNothing) {
  StartWith();
  host_->machine.power.LidClosed.reset();
  EXPECT_TRUE(engine_->Tick().Ok());
  // An unset lid reading returns before a pause is even considered, so the costly table read is
  // skipped as well.
  EXPECT_EQ(host_->Count("Processes"), 0);
}

TEST_F(PauseTest, MoreThanFitStopsTheFirst256) {
  // These 256 children and the three processes from SetUp make 259 candidates, three more than a
  // lease can hold. The limit is checked before the 257th is recorded, so everything journalled
  // was also stopped.
  for (std::int64_t pid = 3000; pid < 3256; ++pid) AddProcess(pid, 2100, testing::kOwnerUID);
  StartWith();
  SetLid(true);
  EXPECT_EQ(engine_->Tick().Message(), "too-many-processes");
  EXPECT_EQ(Status().Reason, Reason::kAppRecoveryNeeded);
  EXPECT_EQ(journal_->stored->Frozen.size(), 256u);
  EXPECT_EQ(host_->Count("Signal stop"), 256);
  EXPECT_FALSE(Stopped(3255));
  // The retried teardown continues all that was stopped.
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(host_->Count("Signal cont"), 256);
}

TEST_F(PauseTest, LidOpeningMidPauseContinuesWhatWasStopped) {
  StartWith();
  int readings = 0;
  host_->on_call = [&](const std::string& op) {
    // Readings: the tick's, pause's own, then one before each stop.
    if (op == "Power" && ++readings == 4) SetLid(false);
  };
  SetLid(true);
  EXPECT_TRUE(engine_->Tick().Ok());  // "lid-state-changed" is not a failure
  host_->on_call = nullptr;
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  // The fourth reading comes after the second process was journalled but before its stop. Resume
  // continues the first and drops the second entry without a signal, since that process is not
  // stopped.
  EXPECT_EQ(host_->Count("Signal stop"), 1);
  EXPECT_EQ(host_->Count("Signal cont"), 1);
  EXPECT_FALSE(Stopped(2000) || Stopped(2001));
  EXPECT_TRUE(journal_->stored->Frozen.empty());
  // The next tick acts on the lid again.
  SetLid(true);
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_TRUE(Stopped(2000) && Stopped(2100));
}

TEST_F(PauseTest, RebootForgetsStoppedProcessesWithoutSignals) {
  StartWith();
  SetLid(true);
  ASSERT_TRUE(engine_->Tick().Ok());
  // The fake table still lists the three as stopped with unchanged identities, so it is the new
  // boot session alone that makes Resume drop the entries unsignalled.
  host_->machine.boot = "boot-2";
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(Status().Reason, Reason::kBootChanged);
  EXPECT_EQ(host_->Count("Signal cont"), 0);
}

TEST_F(PauseTest, UnreadableBootIsNoProofOfReboot) {
  StartWith();
  SetLid(true);
  ASSERT_TRUE(engine_->Tick().Ok());
  // This differs from the lease's boot session, so Tick starts a teardown; Resume, however,
  // refuses to treat an unreadable session as a reboot and keeps all three entries.
  host_->machine.boot = "";
  EXPECT_EQ(engine_->Tick().Message(), "boot-unverified");
  EXPECT_EQ(Status().Reason, Reason::kRecoveryFailed);
  EXPECT_EQ(journal_->stored->Frozen.size(), 3u);
  EXPECT_TRUE(Stopped(2000));
  host_->machine.boot = "boot-1";
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine_->Tick().Ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
}

TEST_F(PauseTest, ContinuedByUserIsDroppedReparentedIsKept) {
  StartWith();
  SetLid(true);
  ASSERT_TRUE(engine_->Tick().Ok());
  host_->machine.Find(2100)->Stopped = false;  // the user continued it
  host_->machine.Find(2001)->Parent = 1;       // re-parented
  StatusResult r = engine_->End(owner_, id_);
  EXPECT_EQ(r.error.Message(), "process-tree-changed");
  // With the sleep claim released in the same teardown, only recover proceeds.
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  EXPECT_FALSE(host_->machine.power.SleepDisabled);
  // Only 2000 is signalled: 2100 already runs, so its entry is dropped, and 2001 now has parent 1
  // where the journal says 2000, so it is kept and left stopped.
  EXPECT_EQ(host_->Count("Signal cont"), 1);
  EXPECT_TRUE(Stopped(2001));
  ASSERT_EQ(journal_->stored->Frozen.size(), 1u);
  EXPECT_EQ(journal_->stored->Frozen[0].PID, 2001);
  // The app's main process runs again, yet its row asks for recovery because the child still
  // stopped is attributed to it.
  EXPECT_EQ(r.status.Apps[0], (AppRow{"com.example.build", "Builder", "recovery-needed", true}));
  EXPECT_EQ(r.status.Apps[1].Reason, "resumed");
  EXPECT_EQ(r.status.Apps[2].Reason, "not-running");
}

TEST_F(PauseTest, ContainerRuntimeNeedsAnIdleCheck) {
  AddProcess(2200, 1, testing::kOwnerUID, "com.docker.docker", "Docker");
  config_.Apps = std::vector<std::string>{"com.docker.docker", "org.sample.index"};
  struct Case {
    const char* name;
    // Puts a host without the container check in front of host_; the true set for idle in that
    // case must then have no effect.
    bool plain;
    base::Result<bool> idle;
    const char* want;
  } cases[] = {
      {"no capability", true, true, "container-status-unverified"},
      {"probe failed", false, base::Error::New("docker: timed out"), "container-status-unverified"},
      {"containers run", false, false, "containers-running"},
      {"idle", false, true, "paused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    host_->docker_idle = tc.idle;
    // Each case builds a new engine, which loads the journal; a lease left there would put it into
    // recovery-needed before the case begins.
    journal_->stored.reset();
    StartWith(tc.plain ? std::make_shared<testing::PlainHost>(host_) : nullptr);
    SetLid(true);
    // A container runtime that cannot be paused is no failure of the tick: it is left running with
    // a reason, and the other app is paused as usual.
    EXPECT_TRUE(engine_->Tick().Ok());
    EXPECT_EQ(Reasons(), (std::vector<std::string>{tc.want, "paused"}));
    EXPECT_EQ(Stopped(2200), std::string_view(tc.want) == "paused");
    // Ending the lease continues what was stopped, so the next case finds the shared host's
    // processes running.
    ASSERT_TRUE(engine_->End(owner_, id_).error.Ok());
    SetLid(false);
  }
}

}  // namespace
}  // namespace keepawake::engine
