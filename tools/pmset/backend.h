// Where the tool reads and changes its two settings. The back end is chosen
// when the tool is built: the state file of the sandbox and tests, or the
// running system.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace pmset {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<bool> SleepDisabled() = 0;
  // Absent when the machine has no low-power mode to report.
  virtual base::Result<std::optional<bool>> LowPower() = 0;
  // Each change leaves everything as it was when it fails.
  virtual base::Error SetSleepDisabled(bool disabled) = 0;
  virtual base::Error SetLowPower(bool on) = 0;
};

// The settings kept in the text file at `path` (state.h).
std::unique_ptr<Backend> NewStateBackend(std::string path);

// The running system seen from `root`; the other two are absolute paths
// inside that root.
struct SystemPaths {
  std::string root;           // "/" on a real machine
  std::string sleep_dropin;   // systemd sleep drop-in that forbids sleep
  std::string profile_state;  // the platform profile low-power mode replaced
};
std::unique_ptr<Backend> NewSystemBackend(SystemPaths paths);

}  // namespace pmset
