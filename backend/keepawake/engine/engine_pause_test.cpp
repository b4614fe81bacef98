// Pausing and resuming the configured applications on lid changes.
#include <gtest/gtest.h>

#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/engine/types_json.h"

namespace keepawake {
namespace {

using testing::EngineFixture;

// Drives the engine tick by tick against a simulated host and a recorded journal, and checks which
// processes stop, what is journalled and what the status shows. SetUp lays out one application
// with a child process, one without, and a configured name that has no process. A test changes
// config or adds processes first, because StartWith then builds the engine and opens the lease
// with them. After that, SetLid followed by a tick sets off pausing or resuming.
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

TEST_F(PauseTest, LidClosedPausesLidOpenResumes) {
  StartWith();
  const std::size_t before = journal->saves.size();
  SetLid(true);
  EXPECT_FALSE(engine->Tick());
  EXPECT_TRUE(Stopped(2000) && Stopped(2001) && Stopped(2100));
  EXPECT_FALSE(Stopped(1000));
  // Two writes per process: announced, then confirmed.
  ASSERT_EQ(journal->saves.size(), before + 6);
  // Process i owns two saves from before + 2 * i. For i = 1, save before + 2 holds two entries
  // with the last unconfirmed, and before + 3 holds the same two with it confirmed.
  for (std::size_t i = 0; i < 3; ++i) {
    auto announced = ParseJson<Lease>(journal->saves[before + 2 * i]);
    auto confirmed = ParseJson<Lease>(journal->saves[before + 2 * i + 1]);
    ASSERT_TRUE(announced.ok() && confirmed.ok());
    ASSERT_EQ(announced->Frozen.size(), i + 1);
    EXPECT_FALSE(announced->Frozen.back().Stopped);
    EXPECT_TRUE(confirmed->Frozen.back().Stopped);
  }
  // PID 2001 was added without a bundle of its own and counts towards the application through its
  // parent 2000.
  EXPECT_EQ(journal->stored->Frozen[1].PID, 2001);
  EXPECT_EQ(journal->stored->Frozen[1].PauseApps, std::vector<std::string>{"com.example.build"});
  Snapshot s = Status();
  ASSERT_EQ(s.Apps.size(), 3u);
  EXPECT_EQ(s.Apps[0], (AppRow{"com.example.build", "Builder", "paused", true}));
  EXPECT_EQ(s.Apps[1], (AppRow{"org.sample.index", "Indexer", "paused", true}));
  EXPECT_EQ(s.Apps[2], (AppRow{"net.absent.app", "net.absent.app", "not-running", false}));

  EXPECT_FALSE(engine->Tick());  // the lid stays closed: nothing new
  // While Frozen has entries, pause() returns before it reads the process table, so the count
  // stays at one stop per process.
  EXPECT_EQ(host->Count("Signal"), 3);

  SetLid(false);
  EXPECT_FALSE(engine->Tick());
  EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
  EXPECT_TRUE(journal->stored->Frozen.empty());
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"resumed", "resumed", "not-running"}));
  EXPECT_EQ(Status().Phase, Phase::kRunning);
}

TEST_F(PauseTest, UnknownLidChangesNothing) {
  StartWith();
  host->machine.power.LidClosed.reset();
  EXPECT_FALSE(engine->Tick());
  // pause() would read the process table before looking at the lid, so a count of zero shows that
  // the tick did not get that far.
  EXPECT_EQ(host->Count("Processes"), 0);
}

TEST_F(PauseTest, MoreThanFitStopsTheFirst256) {
  // With the three from SetUp this makes 259 processes to stop against a limit of 256, so three
  // are left running.
  for (std::int64_t pid = 3000; pid < 3256; ++pid) AddProcess(pid, 2100, testing::kOwnerUID);
  StartWith();
  SetLid(true);
  EXPECT_EQ(engine->Tick().message(), "too-many-processes");
  EXPECT_EQ(Status().Reason, Reason::kAppRecoveryNeeded);
  // The limit is checked before an entry is appended, so the process that exceeds it is neither
  // journalled nor signalled, and both counts agree.
  EXPECT_EQ(journal->stored->Frozen.size(), 256u);
  EXPECT_EQ(host->Count("Signal stop"), 256);
  EXPECT_FALSE(Stopped(3255));
  // The retried teardown continues all that was stopped.
  clock->Advance(std::chrono::seconds(10));
  EXPECT_FALSE(engine->Tick());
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
  EXPECT_FALSE(engine->Tick());  // "lid-state-changed" is not a failure
  host->onCall = nullptr;
  EXPECT_EQ(Status().Phase, Phase::kRunning);
  // The first stop follows reading 3, and reading 4 finds the lid open. The second process is by
  // then announced but not signalled, so one stop needs one continue.
  EXPECT_EQ(host->Count("Signal stop"), 1);
  EXPECT_EQ(host->Count("Signal cont"), 1);
  EXPECT_FALSE(Stopped(2000) || Stopped(2001));
  EXPECT_TRUE(journal->stored->Frozen.empty());
  // The next tick acts on the lid again.
  SetLid(true);
  EXPECT_FALSE(engine->Tick());
  EXPECT_TRUE(Stopped(2000) && Stopped(2100));
}

TEST_F(PauseTest, RebootForgetsStoppedProcessesWithoutSignals) {
  StartWith();
  SetLid(true);
  ASSERT_FALSE(engine->Tick());
  host->machine.boot = "boot-2";
  EXPECT_FALSE(engine->Tick());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_EQ(Status().Reason, Reason::kBootChanged);
  // A different boot ID makes resume() clear the record before it reads the process table, so a
  // new process that happens to have an old PID gets no signal.
  EXPECT_EQ(host->Count("Signal cont"), 0);
}

TEST_F(PauseTest, UnreadableBootIsNoProofOfReboot) {
  StartWith();
  SetLid(true);
  ASSERT_FALSE(engine->Tick());
  host->machine.boot = "";
  EXPECT_EQ(engine->Tick().message(), "boot-unverified");
  // resume() returned before touching Frozen, so teardown still has something to undo. This error
  // does not call for manual recovery, which leaves the retry below possible.
  EXPECT_EQ(Status().Reason, Reason::kRecoveryFailed);
  EXPECT_EQ(journal->stored->Frozen.size(), 3u);
  EXPECT_TRUE(Stopped(2000));
  // With the recorded boot ID back, the kept entries match again and the retry can continue them.
  host->machine.boot = "boot-1";
  clock->Advance(std::chrono::seconds(10));
  EXPECT_FALSE(engine->Tick());
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(Stopped(2000) || Stopped(2001) || Stopped(2100));
}

TEST_F(PauseTest, ContinuedByUserIsDroppedReparentedIsKept) {
  StartWith();
  SetLid(true);
  ASSERT_FALSE(engine->Tick());
  host->machine.Find(2100)->Stopped = false;  // the user continued it
  host->machine.Find(2001)->Parent = 1;       // re-parented
  StatusResult r = engine->End(owner, id);
  EXPECT_EQ(r.error.message(), "process-tree-changed");
  // With the sleep claim released in the same teardown, only recover proceeds.
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  EXPECT_FALSE(host->machine.power.SleepDisabled);
  // Only 2000 is signalled: 2100 already runs, and 2001 was recorded with parent 2000 but now has
  // parent 1.
  EXPECT_EQ(host->Count("Signal cont"), 1);
  EXPECT_TRUE(Stopped(2001));
  ASSERT_EQ(journal->stored->Frozen.size(), 1u);
  EXPECT_EQ(journal->stored->Frozen[0].PID, 2001);
  // The row covers the whole application, so the kept child 2001 holds it at recovery-needed
  // although 2000 runs again.
  EXPECT_EQ(r.status.Apps[0], (AppRow{"com.example.build", "Builder", "recovery-needed", true}));
  EXPECT_EQ(r.status.Apps[1].Reason, "resumed");
  EXPECT_EQ(r.status.Apps[2].Reason, "not-running");
}

// The second application is paused in every case, which shows that a container runtime left
// running does not hold up the others.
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
    // In the first case dockerIdle says idle, but PlainHost does not offer DockerProbe, so the
    // cast in pause() fails and that alone keeps the runtime from being stopped.
    StartWith(tc.plain ? std::make_shared<testing::PlainHost>(host) : nullptr);
    SetLid(true);
    EXPECT_FALSE(engine->Tick());
    EXPECT_EQ(Reasons(), (std::vector<std::string>{tc.want, "paused"}));
    EXPECT_EQ(Stopped(2200), std::string_view(tc.want) == "paused");
    // Ending the lease continues the processes while the lid is still closed, so the next case
    // starts with them running.
    ASSERT_FALSE(engine->End(owner, id).error);
    SetLid(false);
  }
}

}  // namespace
}  // namespace keepawake
