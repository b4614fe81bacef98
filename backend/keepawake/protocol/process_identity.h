// The identity test shared by the signal and peer operations: a process is
// the one meant only when its id, effective user and start time all match.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/procfs.h"
#include "base/result.h"

namespace keepawake {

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

// Start time of process pid (a process rather than a thread, not ended), or
// why it cannot be told: the system's error when procfs could not be read
// (so a lack of descriptors or memory stays recognisable).
base::Result<std::uint64_t> ProcessStart(pid_t pid);

// That exact process (id, effective user, start) lives.
bool PeerAlive(pid_t pid, uid_t uid, std::uint64_t start);
// Its effective group; none when that exact process cannot be verified.
std::optional<gid_t> PeerGid(pid_t pid, uid_t uid, std::uint64_t start);

}  // namespace keepawake
