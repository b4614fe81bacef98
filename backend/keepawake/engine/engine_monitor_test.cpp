// The monitoring tick, low-power mode and teardown; pausing and resuming the
// configured applications on lid changes.
#include <gtest/gtest.h>

#include <functional>

#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/engine/types_json.h"

namespace keepawake {
namespace {

using testing::EngineFixture;
using testing::MemoryJournal;

class TickTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Build();
  }
  void ExpectOff(std::string_view why) {
    Snapshot s = Status();
    EXPECT_EQ(s.Phase, Phase::kOff);
    EXPECT_EQ(Text(s.Reason), why);
    EXPECT_FALSE(journal->stored.has_value());
  }
  Power& power() { return host->machine.power; }
};

TEST_F(TickTest, WithoutLeaseDoesNothing) {
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(host->calls.empty());
  EXPECT_EQ(journal->attempts, 0);
}

TEST_F(TickTest, BootChecks) {
  StartLease();
  host->FailNext("BootID");
  EXPECT_EQ(engine->Tick().message(), "host failure");
  EXPECT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(Status().Reason, Reason::kBootUnverified);
  // Within the retry delay the tick does nothing; after it, teardown with
  // the stored reason.
  host->calls.clear();
  clock->Advance(std::chrono::seconds(9));
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(host->calls.empty());
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(engine->Tick().ok());
  ExpectOff("boot-unverified");
  EXPECT_FALSE(power().SleepDisabled);

  StartLease();
  host->machine.boot = "boot-2";
  EXPECT_TRUE(engine->Tick().ok());
  ExpectOff("boot-changed");
}

TEST_F(TickTest, WallClockSetBackEndsSetForwardDoesNot) {
  StartLease();
  clock->SetWallBy(std::chrono::hours(48));
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  clock->SetWallBy(-std::chrono::hours(48) - std::chrono::seconds(1));
  EXPECT_TRUE(engine->Tick().ok());
  ExpectOff("deadline");
}

TEST_F(TickTest, DeadlineUsesMonotonicTime) {
  StartLease();
  clock->Advance(std::chrono::seconds(3599));
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(engine->Tick().ok());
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
         h.machine.power.Charging = false;
         h.machine.power.Percent = 9;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    host->machine.processes.clear();
    AddProcess(1000, 1, testing::kOwnerUID);
    power() = Power{false, false, 80, true, true, 0, false};
    StartLease();
    host->calls.clear();
    tc.change(*host);
    EXPECT_TRUE(engine->Tick().ok());
    ExpectOff(tc.want);
    EXPECT_FALSE(power().SleepDisabled);
    // Sleep that someone else enabled is released without a command.
    EXPECT_EQ(host->Count("SetSleep 0"), std::string_view(tc.want) == "external-change" ? 0 : 1);
  }
}

TEST_F(TickTest, PowerUnreadableFailsTheTick) {
  StartLease();
  host->FailNext("Power");
  EXPECT_EQ(engine->Tick().message(), "host failure");
  EXPECT_EQ(Status().Reason, Reason::kPowerUnverified);
  EXPECT_TRUE(journal->stored.has_value());
}

TEST_F(TickTest, BatteryFloorAndUnreadableBattery) {
  StartLease();
  power().Charging = false;
  power().Percent = 10;      // exactly EndFloor
  power().LowPower.reset();  // keeps low-power mode out of the way
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);

  power().Percent.reset();
  EXPECT_TRUE(engine->Tick().ok());  // one unreadable tick is tolerated
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  power().Charging = true;
  EXPECT_TRUE(engine->Tick().ok());  // mains power resets the count
  power().Charging = false;
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  EXPECT_TRUE(engine->Tick().ok());
  ExpectOff("battery-unreadable");
}

TEST_F(TickTest, LowPowerClaimedAndReleased) {
  StartLease();
  power().Thermal = 2;
  const std::size_t before = journal->saves.size();
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(power().LowPower, true);
  ASSERT_EQ(journal->saves.size(), before + 2);
  EXPECT_NE(journal->saves[before].find(R"("lowPowerClaim":false,"lowPowerPending":true)"),
            std::string::npos);
  EXPECT_NE(journal->saves[before + 1].find(R"("lowPowerClaim":true,"frozen")"), std::string::npos);
  EXPECT_EQ(host->Count("SetLowPower 1"), 1);
  EXPECT_EQ(Status().Power.LowPower, true);

  EXPECT_TRUE(engine->Tick().ok());  // still wanted, already held: nothing new
  EXPECT_EQ(host->Count("SetLowPower"), 1);

  power().Thermal = 0;
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(power().LowPower, false);
  EXPECT_FALSE(journal->stored->LowPowerClaim);
  EXPECT_EQ(host->Count("SetLowPower 0"), 1);

  // On battery below the low-power floor it is wanted as well.
  power().Charging = false;
  power().Percent = 29;
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(journal->stored->LowPowerClaim);
  power().Percent = 30;
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_FALSE(journal->stored->LowPowerClaim);
}

TEST_F(TickTest, UsersOwnLowPowerModeIsNeverTouched) {
  power().LowPower = true;
  const std::string id = StartLease();
  power().Thermal = 2;
  EXPECT_TRUE(engine->Tick().ok());
  power().Thermal = 0;
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(engine->End(owner, id).error.ok());
  EXPECT_EQ(host->Count("SetLowPower"), 0);
  EXPECT_EQ(power().LowPower, true);
}

TEST_F(TickTest, LowPowerFailures) {
  StartLease();
  power().Thermal = 2;
  journal->FailNext(MemoryJournal::Failure::kPlain);
  EXPECT_EQ(engine->Tick().message(), "journal write failed");
  EXPECT_EQ(Status().Reason, Reason::kJournalFailed);
  EXPECT_EQ(host->Count("SetLowPower"), 0);
  EXPECT_FALSE(journal->stored->LowPowerPending);

  // Not confirmed by the readback: never switched off by the daemon, and
  // while it is on, teardown cannot tell whose setting it is.
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(engine->Tick().ok());  // the retried teardown ends the lease
  power().Thermal = 2;
  StartLease();
  host->lowPowerTakesEffect = false;
  EXPECT_EQ(engine->Tick().message(), "low-power-readback-mismatch");
  EXPECT_EQ(Status().Reason, Reason::kLowPowerUnverified);
  EXPECT_TRUE(journal->stored->LowPowerPending);
  power().LowPower = true;  // took effect late
  clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(engine->Tick().message(), "low-power-ownership-unverified");
  EXPECT_EQ(Status().Reason, Reason::kManualRecoveryRequired);
  EXPECT_EQ(host->Count("SetLowPower 0"), 0);
  // The sleep claim was still undone.
  EXPECT_FALSE(power().SleepDisabled);
  EXPECT_FALSE(journal->stored->SleepClaim);
}

TEST_F(TickTest, ManualStateStopsAllTicks) {
  StartLease();
  power().Thermal = 2;
  host->lowPowerTakesEffect = false;
  (void)engine->Tick();  // the state checked below is what counts
  power().LowPower = true;
  host->calls.clear();
  const std::string id = Status().SessionID;
  EXPECT_EQ(engine->End(owner, id).error.message(), "low-power-ownership-unverified");
  host->calls.clear();
  clock->Advance(std::chrono::hours(1));
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(host->calls.empty());
}

TEST_F(TickTest, SleepRestoreNotConfirmed) {
  const std::string id = StartLease();
  host->sleepTakesEffect = false;
  StatusResult r = engine->End(owner, id);
  EXPECT_EQ(r.error.message(), "sleep-restore-unverified");
  EXPECT_EQ(r.status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(r.status.Reason, Reason::kRecoveryFailed);
  EXPECT_TRUE(r.status.SleepManaged);
  EXPECT_TRUE(journal->stored->SleepClaim);
  // Retried after the delay once sleep can be enabled.
  host->sleepTakesEffect = true;
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine->Tick().ok());
  ExpectOff("recovery-failed");
}

TEST_F(TickTest, TeardownFailuresKeepTheLease) {
  const std::string id = StartLease();
  host->FailNext("Power");
  StatusResult r = engine->End(owner, id);
  EXPECT_EQ(r.status.Reason, Reason::kPowerUnverified);
  EXPECT_TRUE(journal->stored->SleepClaim);
  EXPECT_TRUE(power().SleepDisabled);

  clock->Advance(std::chrono::seconds(10));
  journal->FailNext(MemoryJournal::Failure::kPlain);  // clearing the journal
  EXPECT_FALSE(engine->Tick().message().empty());
  EXPECT_EQ(Status().Reason, Reason::kJournalFailed);
  EXPECT_FALSE(power().SleepDisabled);

  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine->Tick().ok());
  ExpectOff("journal-failed");
}

class PauseTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    AddProcess(2000, 1, testing::kOwnerUID, "com.example.build", "Builder");
    AddProcess(2001, 2000, testing::kOwnerUID);
    AddProcess(2100, 1, testing::kOwnerUID, "org.sample.index", "Indexer");
    config.Apps =
        std::vector<std::string>{"com.example.build", "org.sample.index", "net.absent.app"};
  }
  void StartWith(std::shared_ptr<Host> over = nullptr) {
    Build(over);
    id = StartLease(config);
  }
  void SetLid(bool closed) { host->machine.power.LidClosed = closed; }
  bool Stopped(std::int64_t pid) { return host->machine.Find(pid)->Stopped; }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    for (const AppRow& r : Status().Apps) out.push_back(r.Reason);
    return out;
  }

  Config config = testing::DefaultConfig();
  std::string id;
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
         EXPECT_EQ(Status().Phase, Phase::kRunning);
         EXPECT_TRUE(engine->Extend(owner, id, 600).error.ok());
       },
       3, Phase::kRunning},
      {"the lease ended: nothing is stopped",
       [this] { EXPECT_TRUE(engine->End(owner, id).error.ok()); }, 0, Phase::kOff},
      {"another lease started: the reading is dropped",
       [this] {
         EXPECT_TRUE(engine->End(owner, id).error.ok());
         id = StartLease(config);
       },
       0, Phase::kRunning},
      {"another tick paused first: one pass only", [this] { EXPECT_TRUE(engine->Tick().ok()); }, 3,
       Phase::kRunning},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    host = std::make_shared<testing::FakeHost>();
    journal = std::make_shared<MemoryJournal>();
    SetUp();
    StartWith();
    SetLid(true);
    bool fired = false;
    host->onCall = [&](const std::string& op) {
      if (op != "Processes" || fired) return;
      fired = true;
      tc.during();
    };
    EXPECT_TRUE(engine->Tick().ok());
    ASSERT_TRUE(fired);
    EXPECT_EQ(host->Count("Signal"), tc.signals);
    EXPECT_EQ(Status().Phase, tc.phase);
    if (tc.phase == Phase::kOff) {
      EXPECT_FALSE(journal->stored.has_value());
      EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
      continue;
    }
    // The lease in force is paused by exactly one pass, now or on the next tick.
    EXPECT_TRUE(engine->Tick().ok());
    EXPECT_EQ(host->Count("Signal"), 3);
    ASSERT_TRUE(journal->stored.has_value());
    EXPECT_EQ(journal->stored->ID, id);
    EXPECT_EQ(journal->stored->Frozen.size(), 3u);
    EXPECT_TRUE(Stopped(2000) && Stopped(2001) && Stopped(2100));
  }
}

TEST_F(PauseTest, LidClosedPausesLidOpenResumes) {
  StartWith();
  const std::size_t before = journal->saves.size();
  SetLid(true);
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(Stopped(2000) && Stopped(2001) && Stopped(2100));
  EXPECT_FALSE(Stopped(1000));
  // Two writes per process: announced, then confirmed.
  ASSERT_EQ(journal->saves.size(), before + 6);
  for (std::size_t i = 0; i < 3; ++i) {
    auto announced = ParseJson<Lease>(journal->saves[before + 2 * i]);
    auto confirmed = ParseJson<Lease>(journal->saves[before + 2 * i + 1]);
    ASSERT_TRUE(announced.ok() && confirmed.ok());
    ASSERT_EQ(announced->Frozen.size(), i + 1);
    EXPECT_FALSE(announced->Frozen.back().Stopped);
    EXPECT_TRUE(confirmed->Frozen.back().Stopped);
  }
  EXPECT_EQ(journal->stored->Frozen[1].PID, 2001);
  EXPECT_EQ(journal->stored->Frozen[1].PauseApps, std::vector<std::string>{"com.example.build"});
  Snapshot s = Status();
  ASSERT_EQ(s.Apps.size(), 3u);
  EXPECT_EQ(s.Apps[0], (AppRow{"com.example.build", "Builder", "paused", true}));
  EXPECT_EQ(s.Apps[1], (AppRow{"org.sample.index", "Indexer", "paused", true}));
  EXPECT_EQ(s.Apps[2], (AppRow{"net.absent.app", "net.absent.app", "not-running", false}));

  EXPECT_TRUE(engine->Tick().ok());  // the lid stays closed: nothing new
  EXPECT_EQ(host->Count("Signal"), 3);

  SetLid(false);
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
  EXPECT_TRUE(journal->stored->Frozen.empty());
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"resumed", "resumed", "not-running"}));
  EXPECT_EQ(Status().Phase, Phase::kRunning);
}

TEST_F(PauseTest, UnknownLidChangesNothing) {
  StartWith();
  host->machine.power.LidClosed.reset();
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(host->Count("Processes"), 0);
}

TEST_F(PauseTest, MoreThanFitStopsTheFirst256) {
  for (std::int64_t pid = 3000; pid < 3256; ++pid) AddProcess(pid, 2100, testing::kOwnerUID);
  StartWith();
  SetLid(true);
  EXPECT_EQ(engine->Tick().message(), "too-many-processes");
  EXPECT_EQ(Status().Reason, Reason::kAppRecoveryNeeded);
  EXPECT_EQ(journal->stored->Frozen.size(), 256u);
  EXPECT_EQ(host->Count("Signal stop"), 256);
  EXPECT_FALSE(Stopped(3255));
  // The retried teardown continues all that was stopped.
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(host->Count("Signal cont"), 256);
}

TEST_F(PauseTest, LidOpeningMidPauseContinuesWhatWasStopped) {
  StartWith();
  int readings = 0;
  host->onCall = [&](const std::string& op) {
    // Readings: the tick's, pause's own, then one before each stop.
    if (op == "Power" && ++readings == 4) SetLid(false);
  };
  SetLid(true);
  EXPECT_TRUE(engine->Tick().ok());  // "lid-state-changed" is not a failure
  host->onCall = nullptr;
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  EXPECT_EQ(host->Count("Signal stop"), 1);
  EXPECT_EQ(host->Count("Signal cont"), 1);
  EXPECT_FALSE(Stopped(2000) || Stopped(2001));
  EXPECT_TRUE(journal->stored->Frozen.empty());
  // The next tick acts on the lid again.
  SetLid(true);
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_TRUE(Stopped(2000) && Stopped(2100));
}

TEST_F(PauseTest, RebootForgetsStoppedProcessesWithoutSignals) {
  StartWith();
  SetLid(true);
  ASSERT_TRUE(engine->Tick().ok());
  host->machine.boot = "boot-2";
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(Status().Reason, Reason::kBootChanged);
  EXPECT_EQ(host->Count("Signal cont"), 0);
}

TEST_F(PauseTest, UnreadableBootIsNoProofOfReboot) {
  StartWith();
  SetLid(true);
  ASSERT_TRUE(engine->Tick().ok());
  host->machine.boot = "";
  EXPECT_EQ(engine->Tick().message(), "boot-unverified");
  EXPECT_EQ(Status().Reason, Reason::kRecoveryFailed);
  EXPECT_EQ(journal->stored->Frozen.size(), 3u);
  EXPECT_TRUE(Stopped(2000));
  host->machine.boot = "boot-1";
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(engine->Tick().ok());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
}

TEST_F(PauseTest, ContinuedByUserIsDroppedReparentedIsKept) {
  StartWith();
  SetLid(true);
  ASSERT_TRUE(engine->Tick().ok());
  host->machine.Find(2100)->Stopped = false;  // the user continued it
  host->machine.Find(2001)->Parent = 1;       // re-parented
  StatusResult r = engine->End(owner, id);
  EXPECT_EQ(r.error.message(), "process-tree-changed");
  // With the sleep claim released in the same teardown, only recover proceeds.
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  EXPECT_FALSE(host->machine.power.SleepDisabled);
  EXPECT_EQ(host->Count("Signal cont"), 1);
  EXPECT_TRUE(Stopped(2001));
  ASSERT_EQ(journal->stored->Frozen.size(), 1u);
  EXPECT_EQ(journal->stored->Frozen[0].PID, 2001);
  EXPECT_EQ(r.status.Apps[0], (AppRow{"com.example.build", "Builder", "recovery-needed", true}));
  EXPECT_EQ(r.status.Apps[1].Reason, "resumed");
  EXPECT_EQ(r.status.Apps[2].Reason, "not-running");
}

TEST_F(PauseTest, ContainerRuntimeNeedsAnIdleCheck) {
  AddProcess(2200, 1, testing::kOwnerUID, "com.docker.docker", "Docker");
  config.Apps = std::vector<std::string>{"com.docker.docker", "org.sample.index"};
  struct Case {
    const char* name;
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
    host->dockerIdle = tc.idle;
    journal->stored.reset();
    StartWith(tc.plain ? std::make_shared<testing::PlainHost>(host) : nullptr);
    SetLid(true);
    EXPECT_TRUE(engine->Tick().ok());
    EXPECT_EQ(Reasons(), (std::vector<std::string>{tc.want, "paused"}));
    EXPECT_EQ(Stopped(2200), std::string_view(tc.want) == "paused");
    ASSERT_TRUE(engine->End(owner, id).error.ok());
    SetLid(false);
  }
}

}  // namespace
}  // namespace keepawake
