// Handoff of the sleep setting and explicit recovery.
#include <gtest/gtest.h>

#include "keepawake/engine/testing/engine_fixture.h"

namespace keepawake {
namespace {

using testing::EngineFixture;
using testing::MemoryJournal;

// Each test starts with a running lease whose owner is process 1000, and with two more living
// processes of the same user. `id` is the session that the requests must present.
class HandoffTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    AddProcess(1001, 1, testing::kOwnerUID);  // the successor
    AddProcess(1002, 1, testing::kOwnerUID);  // another process of the user
    Build();
    id = StartLease();
  }
  Peer successor = PeerOf(1001);
  Peer sibling = PeerOf(1002);
  std::string id;
};

// Walks one lease through the refusals and the one success, in an order that matters: the last
// three calls depend on the handoff prepared before them.
TEST_F(HandoffTest, PrepareRules) {
  // A foreign user and a wrong session get the same text, so the reply does not tell which check
  // failed.
  EXPECT_EQ(engine->PrepareHandoff(PeerOf(3000, 502), id).error.message(), "stale-owner");
  EXPECT_EQ(engine->PrepareHandoff(successor, "nope").error.message(), "stale-owner");
  EXPECT_FALSE(engine->PrepareHandoff(successor, id).error);
  EXPECT_TRUE(journal->stored->HandoffPending);
  EXPECT_EQ(journal->stored->HandoffPeer, successor);
  EXPECT_EQ(Status().Phase, Phase::kRunning);

  // The recorded successor gets a different refusal from its sibling while it lives. Once 1001 is
  // gone the sibling no longer meets a living rival, yet the pending handoff still is not
  // replaced.
  EXPECT_EQ(engine->PrepareHandoff(successor, id).error.message(), "permanent-handoff-unverified");
  EXPECT_EQ(engine->PrepareHandoff(sibling, id).error.message(), "another-owner");
  RemoveProcess(1001);
  EXPECT_EQ(engine->PrepareHandoff(sibling, id).error.message(), "permanent-handoff-unverified");
}

TEST_F(HandoffTest, PrepareRefusedUnlessRunningUnexpiredAndAlive) {
  EXPECT_FALSE(engine->PrepareHandoff(owner, id).error);  // the owner may succeed itself
  // Withdrawn again so that the refusals below come from the checks on the lease and not from a
  // handoff still pending.
  ASSERT_FALSE(engine->AbortHandoff(owner, id).error);

  RemoveProcess(1000);
  EXPECT_EQ(engine->PrepareHandoff(successor, id).error.message(), "stale-owner");
  // The owner is put back before the clock moves, so that the expiry and not a missing owner
  // accounts for the next refusal.
  AddProcess(1000, 1, testing::kOwnerUID, "com.korvan.quor");
  clock->Advance(std::chrono::seconds(3600));
  EXPECT_EQ(engine->PrepareHandoff(successor, id).error.message(), "stale-owner");
  // The refused request left the expired lease standing; it is the tick that ends it and clears
  // the journal.
  EXPECT_FALSE(engine->Tick());  // deadline
  EXPECT_EQ(Status().Phase, Phase::kOff);
  EXPECT_FALSE(journal->stored.has_value());
}

TEST_F(HandoffTest, PrepareRefusedInRecovery) {
  // A boot that cannot be verified moves the running lease into recovery, where the phase check
  // refuses a handoff although owner and successor both live.
  host->FailNext("BootID");
  engine->Tick();
  ASSERT_EQ(Status().Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(engine->PrepareHandoff(successor, id).error.message(), "stale-owner");
}

// Commit succeeds only for the recorded successor and only when the sleep state it names matches
// the machine.
TEST_F(HandoffTest, CommitKeepsSleepAsTheSuccessorWants) {
  EXPECT_EQ(engine->Handoff(successor, id, true).error.message(), "handoff-not-prepared");
  ASSERT_FALSE(engine->PrepareHandoff(successor, id).error);
  EXPECT_EQ(engine->Handoff(PeerOf(3000, 502), id, true).error.message(), "another-owner");
  EXPECT_EQ(engine->Handoff(sibling, id, true).error.message(), "another-owner");
  // Sleep is disabled at this point, so a successor that expects `false` is refused. The handoff
  // stays prepared, which lets the same successor commit below.
  EXPECT_EQ(engine->Handoff(successor, id, false).error.message(), "sleep-readback-mismatch");
  EXPECT_TRUE(journal->stored->HandoffPending);

  // Cleared so that the indexes and the count below cover the commit alone.
  host->calls.clear();
  StatusResult r = engine->Handoff(successor, id, true);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kManualHandoff);
  EXPECT_TRUE(host->machine.power.SleepDisabled);
  // The setting passes on as it is: switching it off and on again would leave a gap in which the
  // machine could sleep.
  EXPECT_EQ(host->Count("SetSleep"), 0);
  ASSERT_GE(host->calls.size(), 2u);
  EXPECT_EQ(host->calls[0], "InvalidatePower");  // a fresh reading, not a cached one
  EXPECT_EQ(host->calls[1], "Power");
  EXPECT_EQ(journal->saves.back(), "null");
}

// Only the sleep setting is handed over; low-power mode, which the lease switched on itself, is
// still undone at commit.
TEST_F(HandoffTest, CommitStillUndoesLowPowerAndWorksWithoutCacheCapability) {
  auto plain = std::make_shared<testing::PlainHost>(host);
  // The lease from SetUp is still in the old journal and its sleep setting still on the machine.
  // Both are reset so that the second engine starts from nothing.
  journal = std::make_shared<MemoryJournal>();
  host->machine.power.SleepDisabled = false;
  Build(plain);
  id = StartLease();
  // The raised thermal reading makes the next tick turn low power on, which gives the commit
  // something to undo.
  host->machine.power.Thermal = 2;
  ASSERT_FALSE(engine->Tick());
  ASSERT_EQ(host->machine.power.LowPower, true);
  ASSERT_FALSE(engine->PrepareHandoff(successor, id).error);
  StatusResult r = engine->Handoff(successor, id, true);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(host->machine.power.LowPower, false);
  EXPECT_TRUE(host->machine.power.SleepDisabled);
  // Counted over the whole test: the commit got its reading although no invalidation reached the
  // inner host.
  EXPECT_EQ(host->Count("InvalidatePower"), 0);
}

TEST_F(HandoffTest, AbortKeepsOrEndsTheLease) {
  ASSERT_FALSE(engine->PrepareHandoff(successor, id).error);
  EXPECT_EQ(engine->AbortHandoff(sibling, id).error.message(), "stale-owner");
  // Not even the owner may withdraw a prepared handoff; that is left to the recorded successor.
  EXPECT_EQ(engine->AbortHandoff(owner, id).error.message(), "stale-owner");
  StatusResult r = engine->AbortHandoff(successor, id);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status.Phase, Phase::kRunning);
  EXPECT_FALSE(journal->stored->HandoffPending);
  EXPECT_EQ(journal->stored->HandoffPeer, Peer{});

  // Preparing works a second time because the abort cleared the pending mark.
  ASSERT_FALSE(engine->PrepareHandoff(successor, id).error);
  RemoveProcess(1000);  // the owner is gone: nobody holds the lease any more
  r = engine->AbortHandoff(successor, id);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kHandoffCanceled);
  EXPECT_FALSE(host->machine.power.SleepDisabled);
}

// Ending a lease with a handoff prepared must not re-enable sleep. The engine stops in manual
// recovery and leaves the setting alone.
TEST_F(HandoffTest, TeardownWhilePreparedDemandsManualRecovery) {
  ASSERT_FALSE(engine->PrepareHandoff(successor, id).error);
  StatusResult r = engine->End(owner, id);
  EXPECT_EQ(r.error.message(), "permanent-handoff-unverified");
  EXPECT_EQ(r.status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  EXPECT_TRUE(host->machine.power.SleepDisabled);
  EXPECT_EQ(host->Count("SetSleep 0"), 0);

  // A recover from the successor clears the handoff, then restores sleep.
  r = engine->Recover(successor, id);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kUserRecovery);
  EXPECT_FALSE(host->machine.power.SleepDisabled);
  EXPECT_EQ(journal->saves.back(), "null");
}

TEST_F(HandoffTest, PublishedPrepareIsAdoptedAndFails) {
  // This failure means that the new record is in place although the save reports an error.
  journal->FailNext(MemoryJournal::Failure::kPublished);
  StatusResult r = engine->PrepareHandoff(successor, id);
  EXPECT_EQ(r.status.Reason, Reason::kJournalDurabilityUnverified);
  // The handoff is in force: the retried teardown keeps sleep disabled.
  clock->Advance(std::chrono::seconds(10));
  // The tick after ten seconds retries the teardown and meets the pending handoff, which shows
  // that the engine took over the record despite the error.
  EXPECT_EQ(engine->Tick().message(), "permanent-handoff-unverified");
  EXPECT_EQ(Status().Reason, Reason::kManualRecoveryRequired);
  EXPECT_TRUE(host->machine.power.SleepDisabled);
}

TEST_F(HandoffTest, RecoverRules) {
  EXPECT_EQ(engine->Recover(PeerOf(3000, 502), id).error.message(), "stale-owner");
  EXPECT_EQ(engine->Recover(sibling, "").error.message(), "stale-owner");
  // With the right session a sibling is still refused while the owner lives; once process 1000 is
  // gone the same request succeeds.
  EXPECT_EQ(engine->Recover(sibling, id).error.message(), "another-owner");
  RemoveProcess(1000);
  StatusResult r = engine->Recover(sibling, id);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status.Phase, Phase::kOff);
  EXPECT_EQ(r.status.Reason, Reason::kUserRecovery);
  EXPECT_EQ(journal->saves.back(), "null");
}

TEST_F(HandoffTest, RecoverWithPreparedHandoffNeedsTheSuccessorWhileItLives) {
  ASSERT_FALSE(engine->PrepareHandoff(successor, id).error);
  // While the successor lives even the owner is refused, and the refusal leaves the handoff
  // pending. After the successor's death the owner may recover.
  EXPECT_EQ(engine->Recover(owner, id).error.message(), "another-owner");
  EXPECT_TRUE(journal->stored->HandoffPending);
  RemoveProcess(1001);
  EXPECT_FALSE(engine->Recover(owner, id).error);
  EXPECT_EQ(Status().Reason, Reason::kUserRecovery);
}

TEST_F(HandoffTest, RecoverInManualStateRunsTeardownAgain) {
  // A stop that was never confirmed keeps the lease in manual recovery.
  host->sleepTakesEffect = false;
  host->machine.power.SleepDisabled = true;  // someone else's setting
  // The journal is rewritten to show sleep as pending but never claimed. With sleep found
  // disabled, a new engine cannot prove that the setting is its own, so it refuses to undo it.
  Lease l = *journal->stored;
  l.SleepClaim = false;
  l.SleepPending = true;
  journal->stored = l;
  Build();
  ASSERT_EQ(engine->Tick().message(), "sleep-ownership-unverified");
  ASSERT_EQ(Status().Reason, Reason::kManualRecoveryRequired);

  StatusResult r = engine->Recover(sibling, id);  // any process of the user, in recovery
  EXPECT_EQ(r.error.message(), "sleep-ownership-unverified");
  EXPECT_EQ(r.status.Reason, Reason::kManualRecoveryRequired);
  // In manual recovery a tick leaves the host alone, even a minute later; only another Recover
  // tries again.
  host->calls.clear();
  clock->Advance(std::chrono::minutes(1));
  EXPECT_FALSE(engine->Tick());
  EXPECT_TRUE(host->calls.empty());

  // With sleep allowed again nothing is left whose ownership must be proved, so the same request
  // now ends the lease.
  host->machine.power.SleepDisabled = false;  // the user settled it
  r = engine->Recover(sibling, id);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status.Phase, Phase::kOff);
}

}  // namespace
}  // namespace keepawake
