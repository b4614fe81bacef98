// The identity test shared by the signal and peer operations: a process is
// the one meant only when its id, effective user and start time all match.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/procfs.h"
#include "base/result.h"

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

// Start time of process pid (a process rather than a thread, not ended), or
// why it cannot be told: the system's error when procfs could not be read
// (so a lack of descriptors or memory stays recognisable).
base::Result<std::uint64_t> ProcessStart(pid_t pid);

}  // namespace keepawake::native

// The identity test as C-linkage functions, for the probes and the peer check.
extern "C" {

/* What the identity test read of a process. */
typedef struct QuorGuardProcessRecord {
  int32_t ppid;
  uint32_t uid;   /* effective */
  uint32_t gid;   /* effective */
  uint64_t start; /* microseconds since the epoch */
  int32_t stopped;
  char name[33]; /* short name, NUL-terminated */
} QuorGuardProcessRecord;

/* 1 when pid (2 or more) is the process of effective user uid that started at
 * start (not 0), with parent `parent` unless parent is negative; the record
 * (may be null) is filled then. Else 0. */
int32_t quorGuardProcessMatches(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                                QuorGuardProcessRecord* record);

/* 1 when that exact process (id, effective user, start) lives, else 0. */
int32_t quorGuardPeerAlive(int32_t pid, uint32_t uid, uint64_t start);
/* Its effective group id, or -1 when that exact process cannot be verified. */
int64_t quorGuardPeerGID(int32_t pid, uint32_t uid, uint64_t start);
/* Start of process pid in microseconds since the epoch; 0 when unreadable. */
uint64_t quorGuardProcessStart(int32_t pid);

}  // extern "C"
