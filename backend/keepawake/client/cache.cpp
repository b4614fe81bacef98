#include "keepawake/client/cache.h"

#include "keepawake/client/hotspot.h"
#include "keepawake/client/json.h"
#include "keepawake/protocol/service_protocol.h"

namespace keepawake::native {

Json quorGuardCachedReply(Bridge& b) {
  std::shared_ptr<const Json> cached;
  bool in_flight;
  {
    std::lock_guard<std::mutex> lock(b.client.clientLock);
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
    std::lock_guard<std::mutex> lock(b.client.clientLock);
    ClientState& c = b.client;
    const std::uint64_t rev = StatusRevision(*reply);
    accepted = gen == c.generation && rev >= c.lastRevision;
    if (accepted) {
      c.lastRevision = rev;
      c.cachedReply = fresh;
    }
    current = c.cachedReply;
    if (current && gen == c.generation && MethodOf(request) == "start" && ErrorEmpty(*reply)) {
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
  ClientState& c = b.client;
  const Json* known = nullptr;
  if (c.cachedReply && c.cachedReply->is_object()) {
    auto it = c.cachedReply->find("status");
    if (it != c.cachedReply->end() && it->is_object()) known = &*it;
  }
  // The last known session, owner flag, apps and revision stay.
  Json status =
      known ? *known
            : quorGuardStatusReply("recovery-needed", "helper-disconnected", true)["status"];
  status["phase"] = "recovery-needed";
  status["reason"] = "helper-disconnected";
  c.cachedReply = std::make_shared<const Json>(ReplyWith(std::move(status), "helper-disconnected"));
  // Not cancelled here: the caller's event was this connection's end.
  c.connection.reset();
  c.generation += 1;
  c.lastRevision = 0;
}

std::uint64_t quorGuardBeginOperation(Bridge& b) {
  std::lock_guard<std::mutex> lock(b.client.clientLock);
  ClientState& c = b.client;
  if (c.operationInFlight) return 0;
  c.operationInFlight = true;
  c.operationCounter += 1;
  c.currentOperation = c.operationCounter;
  return c.currentOperation;
}

void quorGuardEndOperation(Bridge& b, std::uint64_t token) {
  std::lock_guard<std::mutex> lock(b.client.clientLock);
  if (token != 0 && token == b.client.currentOperation) b.client.operationInFlight = false;
}

}  // namespace keepawake::native
