// The machine's processes, each with the application it is: what the
// daemon's process table and the bridge's running applications both read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/procfs.h"
#include "platform/apps/app_identity.h"
#include "platform/apps/apps.h"

namespace apps {

struct ProcessEntry {
  int pid = 0;
  base::ProcStatus status;
  std::uint64_t start = 0;  // microseconds since the epoch
  std::string executable;   // "" for kernel threads and unreadable or non-UTF-8 paths
  std::string bundle;       // the application id, "" when the process is none
};

// Every process from 2 up (threads left out), in procfs order; nothing when
// the table cannot be read or holds more than `limit` processes. Only the
// process that a launcher put into an application's unit is that
// application; its children share the unit but are not it.
std::optional<std::vector<ProcessEntry>> ReadProcesses(const AppDirectories& dirs,
                                                       std::size_t limit);

// The running applications of effective user `uid`, in table order, once per
// application, named by their desktop entries.
std::vector<RunningApplication> RunningApplicationsOf(std::uint32_t uid, const AppDirectories& dirs,
                                                      std::size_t limit);

// This machine's workspace: the calling user's applications in the system's
// application directories, and links opened with the desktop's opener.
std::shared_ptr<Workspace> DefaultWorkspace();

}  // namespace apps
