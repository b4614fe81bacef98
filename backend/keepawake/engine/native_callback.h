// The engine side of the boundary with the native service: the installed
// engine, the request entry (quorGuardDispatch, declared in
// keepawake/host/guard_native.h) and the status push.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"
#include "keepawake/engine/engine.h"
#include "keepawake/engine/types.h"

namespace keepawake {

// The engine the boundary functions use: none until serving starts, then
// set once and never cleared.
extern std::atomic<Engine*> daemonEngine;

// Reply JSON for a status and an error ("" when none).
std::string encodeReply(const Snapshot& status, const base::Error& err);

// Pushes the status to the peer's connections through quorGuardNotify.
void notifyDaemonStatus(const Peer& peer, const base::Error& err, const Snapshot& status);

}  // namespace keepawake
