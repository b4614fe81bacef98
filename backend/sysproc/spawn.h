// Starting a child: vfork, prepare, exec. Internal to sysproc.
#pragma once

#include <sys/types.h>

#include "base/fd.h"
#include "base/result.h"
#include "sysproc/sysproc.h"

namespace sysproc {

// What the child reports on its status pipe when a step before exec fails.
struct StartReport {
  int step = 0;
  int err = 0;
};
// The failure a report describes: the step, what it acted on, the errno.
base::Error StartCause(const StartReport& report, const Command& cmd);

struct Spawned {
  pid_t pid = -1;         // leader of its own process group
  base::UniqueFd status;  // EOF when exec succeeded, a StartReport when not
};

// Starts `cmd` (vfork and exec) with standard output on `stdout_fd` and
// standard error on `stderr_fd` (each /dev/null when negative). Fails only
// when no child could be made.
base::Result<Spawned> Spawn(const Command& cmd, int stdout_fd, int stderr_fd);

}  // namespace sysproc
