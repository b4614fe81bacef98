// Preparing and withdrawing a handoff of the sleep setting to a successor.
#include "keepawake/engine/engine.h"

namespace keepawake {

// Records `requester` as the successor in the persisted lease; no call here changes the machine.
// The refusals run from identity, to a handoff already pending, to the state of the lease, so a
// caller with the wrong session or user learns nothing about a pending handoff.
StatusResult Engine::PrepareHandoff(const Peer& requester, std::string_view session) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || requester.UID != lease->Peer.UID)
    return result(requester, CodeError(code::kStaleOwner));
  if (lease->HandoffPending) {
    // A prepared handoff is never replaced or repeated.
    if (!exactSuccessor(requester) && host->PeerAlive(lease->HandoffPeer))
      return result(requester, CodeError(code::kAnotherOwner));
    // Reached when the recorded successor asks again, or when another process of the user asks
    // after that successor has died.
    return result(requester, CodeError(code::kPermanentHandoffUnverified));
  }
  if (phase != Phase::kRunning || !unexpired(now()) || !host->PeerAlive(lease->Peer) ||
      !host->PeerAlive(requester))
    return result(requester, CodeError(code::kStaleOwner));
  Lease copy = *lease;
  copy.HandoffPending = true;
  copy.HandoffPeer = requester;
  bool adopted = false;
  base::Error err = saveCopy(std::move(copy), &adopted);
  return result(requester, err);
}

StatusResult Engine::AbortHandoff(const Peer& requester, std::string_view session) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || !lease->HandoffPending || !exactSuccessor(requester))
    return result(requester, CodeError(code::kStaleOwner));
  Lease copy = *lease;
  copy.HandoffPending = false;
  copy.HandoffPeer = {};
  bool adopted = false;
  // A failed save returns before `manual` is cleared and before any teardown.
  if (base::Error err = saveCopy(std::move(copy), &adopted)) return result(requester, err);
  manual = false;
  // With its owner alive and time left the lease simply goes on. Otherwise nobody would hold it
  // any more, so it is torn down.
  if (phase == Phase::kRunning && unexpired(now()) && host->PeerAlive(lease->Peer))
    return result(requester, {});
  base::Error err = end(Reason::kHandoffCanceled);
  return result(requester, err);
}

}  // namespace keepawake
