// hold: start a lease, show it, serve the control socket for the user's
// other terminals, and end the lease on Ctrl-C or when the command or the
// process it follows exits.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/cli/guardctl/control.h"
#include "keepawake/cli/guardctl/display.h"

extern char** environ;

namespace guardctl {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefresh = std::chrono::milliseconds(500);
// A lease without a DURATION is topped up to 7 days ahead once this much of
// it has passed; a failed top-up is tried again after kRetryExtend.
constexpr std::int64_t kTopUp = 3600;
constexpr auto kRetryExtend = std::chrono::seconds(60);
// Leaves the daemon's "at most 7 days ahead" a margin for the time the
// request takes.
constexpr std::int64_t kTopUpMargin = 5;

Json StartRequest(const HoldPlan& plan) {
  const keepawake::Config& c = plan.config;
  Json request = {{"method", "start"},
                  {"config",
                   {{"seconds", c.Seconds},
                    {"lowPowerFloor", c.LowPowerFloor},
                    {"endFloor", c.EndFloor},
                    {"apps", c.AppList()},
                    {"hotspot", c.Hotspot},
                    {"ssid", c.SSID}}}};
  if (c.Hotspot) request["scope"] = plan.scope;
  return request;
}

// The lease we started is no longer in force.
bool Over(const Json& status, const std::string& session) {
  const std::string phase = status.value("phase", "");
  return status.value("sessionId", "") != session || !status.value("owned", false) ||
         (phase != "running" && phase != "starting");
}

pid_t Spawn(const HoldPlan& plan, const sigset_t& mask, std::string& error) {
  std::vector<char*> argv;
  for (const std::string& a : plan.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGTTOU}) ::sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The program that was checked before the lease, not a new PATH search.
  int rc = ::posix_spawn(&pid, plan.program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = plan.command[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

int ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kExitFailed;
}

// The process hold --pid follows: a pidfd turns readable when it exits;
// without one (old kernels) its id is asked at every refresh.
class Followed {
 public:
  explicit Followed(pid_t pid)
      : pid_(pid), fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  void Watch(std::vector<pollfd>& fds) const {
    if (fd_.valid()) fds.push_back({fd_.get(), POLLIN, 0});
  }
  bool Gone() const {
    if (pid_ <= 0) return false;
    if (fd_.valid()) {
      pollfd p{fd_.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    return ::kill(pid_, 0) != 0 && errno == ESRCH;
  }

 private:
  pid_t pid_;
  base::UniqueFd fd_;
};

}  // namespace

int Hold(const Line& line) {
  std::string error;
  auto plan = PlanHold(line, error);
  if (!plan) return kExitUsage;  // Check said so already
  for (const std::string& app : plan->not_running)
    std::fprintf(stderr, "guardctl: %s is not running now; it is paused if it runs\n", app.c_str());

  // The control socket first: a second hold of the user is refused before
  // anything changes.
  std::unique_ptr<control::Server> server = control::Server::Open(error);
  if (!server) {
    if (error.rfind("another guardctl hold", 0) == 0) {
      std::fprintf(stderr, "guardctl: %s\n", error.c_str());
      return kExitFailed;
    }
    // The lease works without it; only other terminals cannot steer it.
    std::fprintf(stderr, "guardctl: extend and end from other terminals are off: %s\n",
                 error.c_str());
  }

  // Blocked before the bridge's first call, so that its threads never take
  // them: the loop reads them from a descriptor.
  sigset_t signals, old_mask;
  ::sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never arrives; SIGHUP stays as it came (nohup).
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // A line written from the background must not stop the hold (stty tostop).
  ::signal(SIGTTOU, SIG_IGN);
  base::UniqueFd sigfd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

  const bool with_command = !plan->command.empty();
  Display display(Display::Choose(line.json, with_command, ::isatty(2), plan->quiet));
  Json reply = Call(StartRequest(*plan));
  if (Failed(reply)) {
    if (line.json) std::printf("%s\n", reply.dump().c_str());
    std::fputs(Problems(reply).c_str(), stderr);
    return kExitFailed;
  }
  const std::string session = reply["status"].value("sessionId", "");
  display.Show(reply);

  pid_t child = -1;
  int child_status = 0;
  bool child_done = false;
  if (with_command) {
    child = Spawn(*plan, old_mask, error);
    if (child < 0) {
      display.Say("guardctl: " + error);
      child_done = true;
      child_status = 127 << 8;  // as a shell reports a command it cannot run
    }
  }
  const Followed followed(plan->pid);

  // Requests of the user's other terminals, made as the lease's owner.
  auto handle = [&](const Json& request) {
    const std::string method = request["method"];
    Json call = {{"method", method}};
    if (method != "status") call["sessionId"] = session;
    if (method == "extend") call["seconds"] = request["seconds"];
    Json answer = Call(call);
    display.Show(Call({{"method", "cached-status"}}));
    // What only the hold knows.
    Json own = {{"joined", display.Joined()}};
    if (!plan->why.empty()) own["why"] = plan->why;
    if (method == "status") answer["hold"] = own;
    return answer;
  };

  // Without a DURATION the lease follows the command or process: topped up
  // while it runs, never beyond 7 days ahead.
  const bool top_up = !plan->fixed_duration && (with_command || plan->pid > 0);
  auto next_top_up = Clock::now();
  bool over = false;      // the lease ended by itself or from another terminal
  bool outlived = false;  // ... while the command still ran
  bool interrupted = false;
  bool followed_gone = false;
  auto next_refresh = Clock::now();
  while (!child_done && !interrupted && !followed_gone) {
    if (!over && Clock::now() >= next_refresh) {
      Json cached = Call({{"method", "cached-status"}});
      const bool ends = Over(cached["status"], session);
      // The end is said in one sentence below; --json shows its status too.
      if (!ends || line.json) display.Show(cached);
      next_refresh = Clock::now() + kRefresh;
      const std::int64_t remaining = cached["status"].value("remaining", std::int64_t{0});
      if (!ends && top_up && Clock::now() >= next_top_up &&
          remaining <= keepawake::kMaxLeaseSeconds - kTopUp) {
        const std::int64_t more = keepawake::kMaxLeaseSeconds - remaining - kTopUpMargin;
        Json extended = Call({{"method", "extend"}, {"sessionId", session}, {"seconds", more}});
        next_top_up = Failed(extended) ? Clock::now() + kRetryExtend : Clock::now();
      }
      if (ends) {
        over = true;
        const std::string reason = cached["status"].value("reason", "");
        // The service's orderly stop ended the lease and said so before it
        // went: nothing is left to recover. A command goes on without it.
        const bool service_stopped =
            reason == "daemon-stopped" && cached["status"].value("phase", "") == "off";
        const bool normal = reason == "deadline" || reason == "user-ended";
        std::string said = "guardctl: the lease is over: " + Explain(reason);
        if (service_stopped) said = "guardctl: " + Explain(reason);
        if (child > 0) {
          // Ended by its owner from another terminal: asked for, not outlived.
          outlived = reason != "user-ended";
          said += "; the command goes on without it";
        }
        display.Close();
        if (!line.json && (!plan->quiet || !normal || child > 0)) display.Say(said);
        if (child < 0) {
          if (service_stopped) return kExitServiceStopped;
          return normal ? kExitOk : kExitFailed;
        }
      }
    }
    std::vector<pollfd> fds = {{sigfd.get(), POLLIN, 0}};
    followed.Watch(fds);
    const std::size_t first_control = fds.size();
    if (server) server->Watch(fds);
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - Clock::now());
    const int ready = ::poll(fds.data(), fds.size(), over ? 500 : std::max<int>(0, wait.count()));
    if (ready < 0 && errno != EINTR) break;
    signalfd_siginfo info{};
    while (::read(sigfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCHLD) continue;
      interrupted = true;
      // A Ctrl-C on the terminal reached the command already.
      const bool terminal_sent = sig == SIGINT && ::isatty(0) && ::tcgetpgrp(0) == ::getpgrp();
      if (child > 0 && !child_done && !terminal_sent) ::kill(child, sig);
    }
    if (child > 0 && !child_done && ::waitpid(child, &child_status, WNOHANG) == child)
      child_done = true;
    if (followed.Gone()) followed_gone = true;
    if (server && ready > 0) server->Serve(fds, first_control, handle);
  }
  display.Close();
  server.reset();  // nobody can steer what ends now

  int status = kExitOk;
  if (!over) {
    Json ended = Call({{"method", "end"}, {"sessionId", session}});
    if (line.json) std::printf("%s\n", ended.dump().c_str());
    if (Failed(ended)) {
      std::fputs(Problems(ended).c_str(), stderr);
      status = kExitFailed;
    } else if (!line.json && !plan->quiet) {
      display.Say(followed_gone
                      ? "guardctl: process " + std::to_string(plan->pid) + " is gone; lease ended"
                      : "guardctl: lease ended");
    }
  }
  if (child > 0 && !child_done) {
    // Interrupted: the command goes its own way out; its status is ours.
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    child_done = true;
  }
  if (outlived && plan->strict) return kExitLeaseRanOut;
  if (child_done) return ExitStatusOf(child_status);
  return status;
}

}  // namespace guardctl
