// The daemon's record of its leases: one line on standard error (which the
// service manager's journal collects) when a lease starts, ends (with its
// reason), needs or completes recovery, or ends through someone else's
// change. Nothing per tick, and nothing a client could use: no session ids.
#pragma once

#include <optional>
#include <string>

#include "keepawake/engine/engine.h"

namespace keepawake::engine {

// The line for the change from `before` to `now` ("" when there is none to
// tell). `before` is absent for the first view after start-up.
std::string LeaseLogLine(const std::optional<LeaseView>& before, const LeaseView& now);

// Writes `text` as one line of the daemon's log ("guard: " before it, line
// feeds made spaces), whether or not the lease log was started. Any thread;
// takes no lock of the engine's.
void LogLine(const std::string& text);

// Starts the daemon's log; until then ObserveLease writes nothing (an engine
// driven by tests stays quiet).
void EnableLeaseLog();
// Reads the engine's lease and writes the line for what changed since the
// last observation, if any. Any thread.
void ObserveLease(Engine& engine);

}  // namespace keepawake::engine
