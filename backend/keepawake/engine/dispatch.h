// The request path inside the engine: decoding a client's request text,
// routing it to one engine operation, and deciding whether the change it made
// is pushed to the clients.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "keepawake/engine/engine.h"
#include "keepawake/engine/types.h"

namespace keepawake::engine {

// Exactly one JSON object whose keys all name fields of Request (exactly or
// without regard to letter case), with values of the fields' types. Any
// failure is the bare "invalid-request".
base::Result<Request> decodeDaemonRequest(std::string_view text);

// Receives (push identity, the operation's error, the status).
using StatusCallback = std::function<void(const Peer&, const base::Error&, const Snapshot&)>;

// The lease's owner when the requester is of the owner's user, else the
// requester: notifications describe the lease as its owner sees it.
Peer daemonRequestOwner(Engine& engine, const Peer& requester);

// The reply status when there is no engine.
Snapshot UnsupportedStatus();

// `engine` and `status_callback` may be null.
StatusResult dispatchDaemonRequest(Engine* engine, const Peer& requester,
                                   const StatusCallback& status_callback, const Request& request);

}  // namespace keepawake::engine
