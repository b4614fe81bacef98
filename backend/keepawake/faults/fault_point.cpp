/*
 * Reads which process is to die at which step, and kills it. Fire acts on what ArmedFor returned.
 */
#include "keepawake/faults/fault_point.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#ifndef GUARD_FAULTS_CONTROL
#error "GUARD_FAULTS_CONTROL must name the control file"
#endif

namespace keepawake::faults {

std::optional<Armed> ArmedFor(const std::string& point) {
  std::ifstream in(GUARD_FAULTS_CONTROL);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::istringstream fields(line);
  Armed armed;
  std::string when;
  // kill treats zero and negative pids as groups, and 1 is the init process, so none of them can
  // be armed.
  if (!(fields >> armed.pid >> when) || armed.pid <= 1 || (when != "before" && when != "after"))
    return std::nullopt;
  armed.before = when == "before";
  std::string named;
  // The rest of the line is the name, inner spaces included, so "-a disablesleep 1" is compared
  // whole.
  std::getline(fields >> std::ws, named);
  if (named != point) return std::nullopt;
  return armed;
}

void Fire(const Armed& armed) {
  ::unlink(GUARD_FAULTS_CONTROL);
  ::kill(armed.pid, SIGKILL);
  // The signal is on its way: not one more step of the caller may run.
  if (armed.pid == ::getpid())
    for (;;) ::pause();
}

}  // namespace keepawake::faults
