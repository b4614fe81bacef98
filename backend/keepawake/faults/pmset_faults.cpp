// The power tool as the fault tests run it: the sandbox's stand-in, behind a
// control file that may name one point at which the daemon dies. Its one line
//   <pid> before|after <argument>...
// (say "1234 before -a disablesleep 1") makes the call with exactly those
// arguments send SIGKILL to process <pid>: before the stand-in runs (nothing
// is changed, the call fails) or after it made the change. The file is
// removed when it fires, so the restarted daemon runs undisturbed. A test
// build only: the daemon's own tool never reads such a file.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "keepawake/faults/fault_point.h"

#ifndef PMSET_FAULTS_TOOL
#error "PMSET_FAULTS_TOOL must name the stand-in"
#endif

namespace {

int RunTool(char** argv) {
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    argv[0] = const_cast<char*>(PMSET_FAULTS_TOOL);
    ::execv(PMSET_FAULTS_TOOL, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::optional<keepawake::faults::Armed> armed = keepawake::faults::ArmedFor(args);
  if (armed && armed->before) {
    keepawake::faults::Fire(*armed);
    return 1;
  }
  int rc = RunTool(argv);
  if (armed) keepawake::faults::Fire(*armed);
  return rc;
}
