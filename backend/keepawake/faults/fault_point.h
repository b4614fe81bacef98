// The control file of the crash-injection build: one line
//   <pid> before|after <point>
// that names the process to kill and the step at which it dies. A step is
// named by the power tool's arguments ("-a disablesleep 1") or by a step of
// the daemon's own ("signal-stop"). Test builds only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace keepawake::faults {

struct Armed {
  pid_t pid = 0;
  bool before = false;  // die before the step, not after it
};

// What the control file arms for exactly `point`, if anything.
std::optional<Armed> ArmedFor(const std::string& point);

// Removes the control file, so that a restarted daemon runs undisturbed, and
// kills the armed process. Killing the caller itself never returns.
void Fire(const Armed& armed);

}  // namespace keepawake::faults
