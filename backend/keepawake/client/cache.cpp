#include "keepawake/client/cache.h"

#include "keepawake/client/hotspot.h"
#include "keepawake/client/json.h"
#include "keepawake/protocol/service_protocol.h"

namespace keepawake::client {

Json quorGuardCachedReply(Bridge& b) {
  std::shared_ptr<const Json> cached;
  bool in_flight;
  {
    base::MutexLock lock(b.client.clientLock);
    cached = b.client.cachedReply;
    in_flight = b.client.operationInFlight;
  }
  if (in_flight && (!cached || StatusOf(*cached).Phase == Phase::kOff))
    return quorGuardStatusReply(Phase::kStarting, Reason::kOperationInFlight, true);
  if (cached) return *cached;
  Json unknown = quorGuardStatusReply(Phase::kRecoveryNeeded, Reason::kOperationUnverified, true);
  unknown["error"] = "operation-unverified";
  return unknown;
}

void quorGuardAcceptReply(Bridge& b, const Json* reply, const Json* request, std::uint64_t gen) {
  // Anything but an object has no revision (0) and would pass as current.
  if (!reply || !reply->is_object()) return;
  auto fresh = std::make_shared<const Json>(*reply);
  const Reply answer = ReplyOf(*reply);
  bool accepted = false;
  bool start_effects = false;
  std::shared_ptr<const Json> current;
  {
    base::MutexLock lock(b.client.clientLock);
    const std::uint64_t rev = answer.Status.Revision;
    accepted = gen == b.client.generation && rev >= b.client.lastRevision;
    if (accepted) {
      b.client.lastRevision = rev;
      b.client.cachedReply = fresh;
    }
    current = b.client.cachedReply;
    if (current && gen == b.client.generation && MethodOf(request) == "start") {
      const Snapshot now = StatusOf(*current);
      start_effects = answer.Error.empty() && !answer.Status.SessionID.empty() &&
                      answer.Status.SessionID == now.SessionID && now.Owned &&
                      now.Phase == Phase::kRunning;
    }
  }
  // Effects take the hotspot lock: never under the client lock.
  if (accepted) {
    quorGuardClientEffects(b, *fresh, request);
  } else if (start_effects) {
    // Our own "start" reply lost the race against a push of the same session:
    // the join still starts, from the pushed status and the start request.
    quorGuardClientEffects(b, *current, request);
  }
}

void quorGuardMarkDisconnected(Bridge& b) {
  const Json* known = nullptr;
  if (b.client.cachedReply && b.client.cachedReply->is_object()) {
    auto it = b.client.cachedReply->find("status");
    if (it != b.client.cachedReply->end() && it->is_object()) known = &*it;
  }
  // The last known session, owner flag, apps and revision stay.
  Json status = known ? *known
                      : quorGuardStatusReply(Phase::kRecoveryNeeded, Reason::kHelperDisconnected,
                                             true)["status"];
  // The daemon's last word before an orderly stop: it ended the lease and
  // nothing is left to recover. Anything else may have been cut off.
  bool stopped_cleanly = false;
  if (known) {
    const Snapshot last = StatusOf(*b.client.cachedReply);
    stopped_cleanly = last.Phase == Phase::kOff && last.Reason == Reason::kDaemonStopped;
  }
  if (!stopped_cleanly) {
    status["phase"] = Text(Phase::kRecoveryNeeded);
    status["reason"] = Text(Reason::kHelperDisconnected);
  }
  b.client.cachedReply =
      std::make_shared<const Json>(ReplyWith(std::move(status), "helper-disconnected"));
  // Not cancelled here: the caller's event was this connection's end.
  b.client.connection.reset();
  b.client.generation += 1;
  b.client.lastRevision = 0;
}

std::uint64_t quorGuardBeginOperation(Bridge& b) {
  base::MutexLock lock(b.client.clientLock);
  if (b.client.operationInFlight) return 0;
  b.client.operationInFlight = true;
  b.client.operationCounter += 1;
  b.client.currentOperation = b.client.operationCounter;
  return b.client.currentOperation;
}

void quorGuardEndOperation(Bridge& b, std::uint64_t token) {
  base::MutexLock lock(b.client.clientLock);
  if (token != 0 && token == b.client.currentOperation) b.client.operationInFlight = false;
}

}  // namespace keepawake::client
