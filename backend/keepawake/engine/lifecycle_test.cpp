// Whole lifecycles, and a crash at every journal write: a new engine over
// the journal as it stood undoes on its first tick what was confirmed, and
// never what was only pending.
#include <gtest/gtest.h>

#include <algorithm>

#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::engine {
namespace {

using testing::EngineFixture;
using testing::Machine;

// The state a crash leaves behind: the journal as it stood and the machine.
struct CrashPoint {
  std::string label;
  std::optional<Lease> journal;
  Machine machine;
};

class LifecycleTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    AddProcess(2000, 1, testing::kOwnerUID, "com.example.build", "Builder");
    AddProcess(2001, 2000, testing::kOwnerUID);
    AddProcess(2100, 1, testing::kOwnerUID, "org.sample.index", "Indexer");
    config_.Apps = std::vector<std::string>{"com.example.build", "org.sample.index"};
    journal_->on_save = [this](const std::optional<Lease>& next) {
      const std::string n = std::to_string(points_.size() / 2 + 1);
      points_.push_back({"just before write " + n, journal_->stored, host_->machine});
      points_.push_back({"just after write " + n, next, host_->machine});
    };
    Build();
  }

  // start, lid closed, apps paused, battery under the low-power floor, low
  // power on, lid opened, apps resumed, end.
  void RunLifecycle() {
    Power& p = host_->machine.power;
    const std::string id = StartLease(config_);
    ASSERT_TRUE(engine_->Tick().Ok());
    p.LidClosed = true;
    ASSERT_TRUE(engine_->Tick().Ok());
    EXPECT_EQ(Status().Apps[0].Reason, "paused");
    p.Charging = false;
    p.Percent = 25;
    ASSERT_TRUE(engine_->Tick().Ok());
    EXPECT_EQ(p.LowPower, true);
    p.LidClosed = false;
    ASSERT_TRUE(engine_->Tick().Ok());
    EXPECT_EQ(Status().Apps[0].Reason, "resumed");
    StatusResult r = engine_->End(owner_, id);
    ASSERT_TRUE(r.error.Ok()) << r.error.Message();
  }

  Config config_ = testing::DefaultConfig();
  std::vector<CrashPoint> points_;
};

TEST_F(LifecycleTest, StartPauseLowPowerResumeEnd) {
  RunLifecycle();
  const Machine& m = host_->machine;
  EXPECT_FALSE(m.power.SleepDisabled);
  EXPECT_EQ(m.power.LowPower, false);
  for (const Process& proc : m.processes) EXPECT_FALSE(proc.Stopped) << proc.PID;
  Snapshot s = Status();
  EXPECT_EQ(s.Phase, Phase::kOff);
  EXPECT_EQ(s.Reason, Reason::kUserEnded);
  EXPECT_TRUE(s.Apps.empty());
  EXPECT_FALSE(journal_->stored.has_value());
  EXPECT_EQ(journal_->saves.back(), "null");
  // 2 for the start, 6 for three stopped processes, 2 for low power, 1 for
  // the resume, 1 for the low-power release and 1 to clear the journal.
  EXPECT_EQ(journal_->saves.size(), 13u);
  EXPECT_EQ(host_->Count("SetSleep"), 2);
  EXPECT_EQ(host_->Count("SetLowPower"), 2);
  EXPECT_EQ(host_->Count("Signal stop"), 3);
  EXPECT_EQ(host_->Count("Signal cont"), 3);
}

bool Stopped(const Machine& m, std::int64_t pid) {
  for (const Process& p : m.processes)
    if (p.PID == pid) return p.Stopped;
  return false;
}

const Process* Entry(const std::optional<Lease>& l, std::int64_t pid) {
  if (!l) return nullptr;
  for (const Process& p : l->Frozen)
    if (p.PID == pid) return &p;
  return nullptr;
}

TEST_F(LifecycleTest, CrashAtEveryJournalWrite) {
  RunLifecycle();
  ASSERT_EQ(points_.size(), 26u);
  for (const CrashPoint& at : points_) {
    SCOPED_TRACE(at.label + ": journal " + (at.journal ? ToJson(*at.journal) : "null"));
    auto host2 = std::make_shared<testing::FakeHost>();
    host2->machine = at.machine;
    auto journal2 = std::make_shared<testing::MemoryJournal>();
    journal2->stored = at.journal;
    auto made = Engine::NewEngine(host2, journal2, clock_);
    ASSERT_TRUE(made.Ok());
    Engine& restarted = **made;
    (void)restarted.Tick();  // the machine compared below is what counts
    const Machine& before = at.machine;
    const Machine& after = host2->machine;
    const std::optional<Lease>& j = at.journal;

    // Nothing is undone that the journal does not show as confirmed.
    if (!j || !j->SleepClaim) {
      EXPECT_EQ(host2->Count("SetSleep 0"), 0);
    }
    if (!j || !j->LowPowerClaim) {
      EXPECT_EQ(host2->Count("SetLowPower 0"), 0);
    }
    EXPECT_EQ(
        host2->Count("SetSleep 1") + host2->Count("SetLowPower 1") + host2->Count("Signal stop"),
        0);
    bool unprovable = false;
    if (j && j->SleepPending && !j->SleepClaim && before.power.SleepDisabled) {
      EXPECT_TRUE(after.power.SleepDisabled);
      unprovable = true;
    }
    if (j && j->LowPowerPending && before.power.LowPower == true) {
      EXPECT_EQ(after.power.LowPower, true);
      unprovable = true;
    }
    for (const Process& proc : before.processes) {
      const Process* entry = Entry(j, proc.PID);
      if (!proc.Stopped) continue;
      if (entry && entry->Stopped) {
        EXPECT_FALSE(Stopped(after, proc.PID)) << "confirmed stop of " << proc.PID;
      } else {
        EXPECT_TRUE(Stopped(after, proc.PID)) << "unconfirmed stop of " << proc.PID;
        unprovable = unprovable || entry != nullptr;
      }
    }
    // Everything that was confirmed is undone.
    if (j && j->SleepClaim) {
      EXPECT_FALSE(after.power.SleepDisabled);
    }
    if (j && j->LowPowerClaim) {
      EXPECT_EQ(after.power.LowPower, false);
    }

    const Snapshot s = restarted.Snapshot(owner_);
    if (!j) {
      EXPECT_EQ(s.Phase, Phase::kOff);
      EXPECT_TRUE(host2->calls.empty());
    } else if (unprovable) {
      EXPECT_EQ(s.Phase, Phase::kRecoveryNeeded);
      EXPECT_EQ(s.Reason, Reason::kManualRecoveryRequired);
      EXPECT_TRUE(journal2->stored.has_value());
    } else {
      EXPECT_EQ(s.Phase, Phase::kOff);
      EXPECT_EQ(s.Reason, Reason::kHelperRestarted);
      EXPECT_FALSE(journal2->stored.has_value());
    }
  }
}

}  // namespace
}  // namespace keepawake::engine
