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
  if (in_flight && (!cached || StatusString(*cached, "phase") == "off"))
    return quorGuardStatusReply("starting", "operation-in-flight", true);
  if (cached) return *cached;
  Json unknown = quorGuardStatusReply("recovery-needed", "operation-unverified", true);
  unknown["error"] = "operation-unverified";
  return unknown;
}

void quorGuardAcceptReply(Bridge& b, const Json* reply, const Json* request, std::uint64_t gen) {
  // Anything but an object has no revision (0) and would pass as current.
  if (!reply || !reply->is_object()) return;
  auto fresh = std::make_shared<const Json>(*reply);
  bool accepted = false;
  bool start_effects = false;
  std::shared_ptr<const Json> current;
  {
    base::MutexLock lock(b.client.clientLock);
    const std::uint64_t rev = StatusRevision(*reply);
    accepted = gen == b.client.generation && rev >= b.client.lastRevision;
    if (accepted) {
      b.client.lastRevision = rev;
      b.client.cachedReply = fresh;
    }
    current = b.client.cachedReply;
    if (current && gen == b.client.generation && MethodOf(request) == "start" &&
        ErrorEmpty(*reply)) {
      auto session = StatusString(*reply, "sessionId");
      start_effects = session && session == StatusString(*current, "sessionId") &&
                      StatusOwned(*current) && StatusString(*current, "phase") == "running";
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
  Json status =
      known ? *known
            : quorGuardStatusReply("recovery-needed", "helper-disconnected", true)["status"];
  // The daemon's last word before an orderly stop: it ended the lease and
  // nothing is left to recover. Anything else may have been cut off.
  const bool stopped_cleanly = known && StatusString(*b.client.cachedReply, "phase") == "off" &&
                               StatusString(*b.client.cachedReply, "reason") == "daemon-stopped";
  if (!stopped_cleanly) {
    status["phase"] = "recovery-needed";
    status["reason"] = "helper-disconnected";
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
