#include "sysproc/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace sysproc {

namespace {

enum Step { kDup = 1, kSetgroups, kSetgid, kSetuid, kChdir, kParentGone, kExec };

// Everything the child needs, prepared before the child starts: it makes
// only async-signal-safe calls, and it changes no memory it shares with us
// except its own stack frames (and errno).
struct ChildPlan {
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  const Credentials* creds = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  pid_t parent = 0;
  int max_fd = 0;
};

[[noreturn]] void Fail(int report_fd, int step) {
  StartReport r{step, errno};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &r, sizeof r);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  // Handlers of the parent must not run here; then let every signal through.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setpgid(0, 0);
  if (::dup2(p.stdin_fd, 0) < 0 || ::dup2(p.stdout_fd, 1) < 0 || ::dup2(p.stderr_fd, 2) < 0)
    Fail(p.report_fd, kDup);
  if (p.creds) {
    // Raw system calls: they change this thread only, which is the whole child.
    if (::syscall(SYS_setgroups, p.creds->groups.size(), p.creds->groups.data()) != 0)
      Fail(p.report_fd, kSetgroups);
    if (::syscall(SYS_setresgid, p.creds->gid, p.creds->gid, p.creds->gid) != 0)
      Fail(p.report_fd, kSetgid);
    if (::syscall(SYS_setresuid, p.creds->uid, p.creds->uid, p.creds->uid) != 0)
      Fail(p.report_fd, kSetuid);
  }
  if (p.dir && ::chdir(p.dir) != 0) Fail(p.report_fd, kChdir);
  // Set after the credentials, which clear it; a parent already gone means
  // nobody would ever reap or kill this child.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) {
    errno = ESRCH;
    Fail(p.report_fd, kParentGone);
  }
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(p.path, p.argv.data(), p.envp.data());
  Fail(p.report_fd, kExec);
}

// The child borrows this process's memory and this thread's stack until it
// execs or exits, and the thread waits until then: nothing of the daemon is
// copied. Kept in a frame of its own so that no local of the caller lives
// across the call.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

}  // namespace

base::Error StartCause(const StartReport& report, const Command& cmd) {
  switch (report.step) {
    case kDup: return base::Errno(report.err, "dup2");
    case kSetgroups: return base::Errno(report.err, "setgroups");
    case kSetgid: return base::Errno(report.err, "setgid");
    case kSetuid: return base::Errno(report.err, "setuid");
    case kChdir: return base::Errno(report.err, "chdir", cmd.dir);
    case kParentGone: return base::Errno(report.err, "parent exited");
    default: return base::Errno(report.err, "exec");
  }
}

base::Result<Spawned> Spawn(const Command& cmd, int stdout_fd, int stderr_fd) {
  base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.Valid()) return base::Errno(errno, "open", "/dev/null");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errno(errno, "pipe");
  base::UniqueFd report_r(report[0]), report_w(report[1]);

  ChildPlan plan;
  plan.path = cmd.path.c_str();
  plan.argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const std::string& a : cmd.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  if (cmd.env) {
    for (const std::string& e : *cmd.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; e && *e; ++e) plan.envp.push_back(*e);
  }
  plan.envp.push_back(nullptr);
  if (!cmd.dir.empty()) plan.dir = cmd.dir.c_str();
  if (cmd.credentials) plan.creds = &*cmd.credentials;
  plan.stdin_fd = plan.stderr_fd = devnull.Get();
  if (cmd.stdin_fd >= 0) plan.stdin_fd = cmd.stdin_fd;
  plan.stdout_fd = stdout_fd >= 0 ? stdout_fd : devnull.Get();
  if (stderr_fd >= 0) plan.stderr_fd = stderr_fd;
  plan.report_fd = report_w.Get();
  plan.parent = ::getpid();
  struct rlimit lim {};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                    ? static_cast<int>(lim.rlim_cur)
                    : 65536;

  // No signal may reach a handler in the child before it resets them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = StartChild(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Errno(fork_errno, "vfork");
  // Also from here, so that a kill of the group cannot precede the child's own call.
  ::setpgid(pid, pid);
  return Spawned{pid, std::move(report_r)};
}

}  // namespace sysproc
