// The power tool as the fault tests run it: the sandbox's stand-in, behind a
// control file that may name one point at which the daemon dies. Its one line
//   <pid> before|after <argument>...
// (say "1234 before -a disablesleep 1") makes the call with exactly those
// arguments send SIGKILL to process <pid>: before the stand-in runs (nothing
// is changed, the call fails) or after it made the change. The file is
// removed when it fires, so the restarted daemon runs undisturbed. A test
// build only: the daemon's own tool never reads such a file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef PMSET_FAULTS_CONTROL
#error "PMSET_FAULTS_CONTROL must name the control file"
#endif
#ifndef PMSET_FAULTS_TOOL
#error "PMSET_FAULTS_TOOL must name the stand-in"
#endif

namespace {

struct Point {
  pid_t pid = 0;
  bool before = false;
  std::string args;
};

// The point the control file names for exactly these arguments, if any.
bool Armed(const std::string& args, Point& point) {
  std::ifstream in(PMSET_FAULTS_CONTROL);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  std::istringstream fields(line);
  std::string when;
  if (!(fields >> point.pid >> when) || point.pid <= 1 || (when != "before" && when != "after"))
    return false;
  point.before = when == "before";
  std::getline(fields >> std::ws, point.args);
  return point.args == args;
}

void Fire(const Point& point) {
  ::unlink(PMSET_FAULTS_CONTROL);
  ::kill(point.pid, SIGKILL);
}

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
  Point point;
  const bool armed = Armed(args, point);
  if (armed && point.before) {
    Fire(point);
    return 1;
  }
  int rc = RunTool(argv);
  if (armed) Fire(point);
  return rc;
}
