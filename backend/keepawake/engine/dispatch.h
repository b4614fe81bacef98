// Routing a decoded request to one engine operation, and deciding whether
// the change it made is pushed to the clients.
#pragma once

#include <functional>

#include "base/error.h"
#include "keepawake/engine/engine.h"
#include "keepawake/engine/types.h"

namespace keepawake {

// Receives (push identity, the operation's error, the status).
using StatusCallback = std::function<void(const Peer&, const base::Error&, const Snapshot&)>;

// The lease's owner when the requester is of the owner's user, else the
// requester: notifications describe the lease as its owner sees it.
Peer daemonRequestOwner(Engine& engine, const Peer& requester);

// The reply status when there is no engine.
Snapshot unsupportedStatus();

// `engine` and `statusCallback` may be null.
StatusResult dispatchDaemonRequest(Engine* engine, const Peer& requester,
                                   const StatusCallback& statusCallback, const Request& request);

}  // namespace keepawake
