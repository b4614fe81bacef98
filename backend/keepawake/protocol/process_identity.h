// The identity test shared by the signal and peer operations: a process is
// the one meant only when its id, effective user and start time all match.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/procfs.h"

namespace keepawake::native {

struct MatchedProcess {
  base::ProcDir dir;  // later reads and signals go to this process only
  base::ProcStatus status;
  std::uint64_t start = 0;
};

// The process pid (2 or more, a process rather than a thread, not ended)
// when it belongs to `uid`, started at `start` (not 0) and, unless `parent`
// is negative, has that parent.
std::optional<MatchedProcess> OpenMatching(pid_t pid, std::int32_t parent, std::uint32_t uid,
                                           std::uint64_t start);
// Re-reads an opened process; nothing once it no longer matches.
std::optional<base::ProcStatus> Recheck(const MatchedProcess& proc, std::int32_t parent,
                                        std::uint32_t uid);

// Start time of a process in microseconds since the epoch.
std::optional<std::uint64_t> StartOf(const base::ProcStatus& status);

}  // namespace keepawake::native
