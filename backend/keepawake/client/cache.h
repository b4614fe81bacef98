// The reply cache and the operation token: the last daemon reply the client
// trusts, accepted only from the current connection and never older than what
// it already holds, and the one token that admits a state-changing call.
#pragma once

#include <cstdint>

#include "keepawake/client/bridge.h"

namespace keepawake::client {

// What the application is shown now: the cache, or "starting" while a
// state-changing call is out and nothing newer is known, or "nothing known yet".
Json quorGuardCachedReply(Bridge& b);

// Takes a daemon reply (none or not an object: nothing happens) that belongs to connection
// generation `gen` into the cache when it is current and not older, then
// applies its effects. `request` is the call's request, null for a push.
void quorGuardAcceptReply(Bridge& b, const Json* reply, const Json* request, std::uint64_t gen);

// The connection is lost: the cache shows "recovery-needed" with reason
// "helper-disconnected" (unless the daemon's last status said it stopped
// and ended the lease: phase "off", reason "daemon-stopped", which stays),
// with the error "helper-disconnected"; the next call opens a new connection.
void quorGuardMarkDisconnected(Bridge& b) REQUIRES(b.client.clientLock);

// The token for one state-changing call; 0 when one is already out.
std::uint64_t quorGuardBeginOperation(Bridge& b);
// Gives the token back; a stale token or 0 changes nothing.
void quorGuardEndOperation(Bridge& b, std::uint64_t token);

}  // namespace keepawake::client
