// Which configured applications a stopped process belongs to, and the
// per-application status rows that follow from the stopped processes.
#pragma once

#include <string>
#include <vector>

#include "keepawake/engine/types.h"

namespace keepawake::engine {

// For each app, the processes of its bundle or already on its behalf, and
// their descendants, get the app added to PauseApps (each its own list).
std::vector<Process> annotatePauseApps(std::vector<Process> processes,
                                       const std::vector<std::string>& apps);

// Rows of the apps still recorded as stopped (kept) become paused with
// "recovery-needed"; the others are no longer paused.
void updateRecoveryRows(std::vector<AppRow>& rows, const std::vector<Process>& kept);

// The rows of a lease found in the journal at start-up.
std::vector<AppRow> RestartRows(const Lease& lease);

}  // namespace keepawake::engine
