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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/cli/guardctl/control.h"
#include "keepawake/cli/guardctl/display.h"
#include "keepawake/client/json.h"

extern char** environ;

namespace keepawake::guardctl {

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
bool Over(const Snapshot& status, const std::string& session) {
  return status.SessionID != session || !status.Owned ||
         (status.Phase != Phase::kRunning && status.Phase != Phase::kStarting);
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
    if (fd_.Valid()) fds.push_back({fd_.Get(), POLLIN, 0});
  }
  bool Gone() const {
    if (pid_ <= 0) return false;
    if (fd_.Valid()) {
      pollfd p{fd_.Get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    return ::kill(pid_, 0) != 0 && errno == ESRCH;
  }

 private:
  pid_t pid_;
  base::UniqueFd fd_;
};

// Signals the loop reads from a descriptor, blocked before the bridge's
// first call so that its threads never take them.
struct Signals {
  sigset_t old_mask{};
  base::UniqueFd fd;
  Signals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaddset(&signals, sig);
    ::pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
    // A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never arrives; SIGHUP stays as it came (nohup).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // A line written from the background must not stop the hold (stty tostop).
    ::signal(SIGTTOU, SIG_IGN);
    fd = base::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  // The signals that arrived, SIGCHLD left out.
  std::vector<int> Read() const {
    std::vector<int> out;
    signalfd_siginfo info{};
    while (::read(fd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      if (info.ssi_signo != SIGCHLD) out.push_back(static_cast<int>(info.ssi_signo));
    return out;
  }
};

// Passes a signal on to the command unless the terminal's Ctrl-C reached it.
void Forward(pid_t child, int sig) {
  const bool terminal_sent = sig == SIGINT && ::isatty(0) && ::tcgetpgrp(0) == ::getpgrp();
  if (child > 0 && !terminal_sent) ::kill(child, sig);
}

// What one hold sharing the lease wants, as status lists it.
struct Want {
  int member = 0;  // 0: the serving hold itself
  pid_t pid = 0;
  std::string why, command;
  std::int64_t until = 0;  // wall-clock end of a DURATION; 0 while it runs
};

Json Listed(const Want& w) {
  Json row = {{"pid", w.pid}, {"until", w.until}};
  if (!w.why.empty()) row["why"] = w.why;
  if (!w.command.empty()) row["command"] = w.command;
  return row;
}

std::string CommandName(const HoldPlan& plan) {
  if (plan.command.empty()) return plan.pid > 0 ? "--pid " + std::to_string(plan.pid) : "";
  std::string name = plan.command[0].substr(plan.command[0].rfind('/') + 1);
  return name.substr(0, kMaxWhy);
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// hold while another hold of the user serves the lease: joins it through
// that hold's control socket and leaves by closing the connection.
int JoinHold(const Line& line, const HoldPlan& plan) {
  Json request = {{"method", "join"}, {"seconds", plan.fixed_duration ? plan.config.Seconds : 0}};
  if (!plan.why.empty()) request["why"] = plan.why;
  if (const std::string name = CommandName(plan); !name.empty()) request["command"] = name;
  std::string error;
  const Signals signals;
  auto joined = control::Join(request, error);
  if (!joined) {
    std::fprintf(stderr, "guardctl: cannot join the lease of your running hold: %s\n",
                 error.c_str());
    return kExitFailed;
  }
  if (line.json) std::printf("%s\n", joined->reply.dump().c_str());
  if (Failed(joined->reply)) {
    std::fputs(Problems(joined->reply).c_str(), stderr);
    return kExitFailed;
  }
  const bool with_command = !plan.command.empty();
  Display display(Display::Choose(line.json, with_command, ::isatty(2), plan.quiet));
  if (!line.json && !plan.quiet) display.Say("guardctl: sharing the lease of your running hold");
  display.Show(joined->reply);

  pid_t child = -1;
  int child_status = 0;
  bool child_done = false;
  if (with_command) {
    child = Spawn(plan, signals.old_mask, error);
    if (child < 0) {
      display.Say("guardctl: " + error);
      child_done = true;
      child_status = 127 << 8;
    }
  }
  const Followed followed(plan.pid);
  const std::int64_t until = plan.fixed_duration ? Now() + plan.config.Seconds : 0;
  Snapshot last = client::ReplyOf(joined->reply).Status;
  std::string buffer;
  bool closed = false, time_up = false, interrupted = false, outlived = false;
  bool abnormal = false;
  while (!child_done && !interrupted && !followed.Gone() && !(closed && child < 0) &&
         !(time_up && child < 0)) {
    std::vector<pollfd> fds = {{signals.fd.Get(), POLLIN, 0}};
    if (!closed && !time_up) fds.push_back({joined->fd.Get(), POLLIN, 0});
    followed.Watch(fds);
    ::poll(fds.data(), fds.size(), 500);
    for (int sig : signals.Read()) {
      interrupted = true;
      if (!child_done) Forward(child, sig);
    }
    if (child > 0 && !child_done && ::waitpid(child, &child_status, WNOHANG) == child)
      child_done = true;
    std::vector<Json> lines;
    const bool open = closed || time_up || control::ReadPushed(joined->fd.Get(), buffer, lines);
    for (const Json& pushed : lines) {
      display.Show(pushed);
      last = client::ReplyOf(pushed).Status;
    }
    if (!closed && !open) {
      // The serving hold ended the lease for all, or is gone: its lease then
      // ends by the daemon's rule for an owner that exits.
      closed = true;
      joined->fd.Reset();
      const Reason reason = last.Reason;
      const bool ended = last.Phase != Phase::kRunning && last.Phase != Phase::kStarting &&
                         reason != Reason::kNone;
      abnormal = !ended || (reason != Reason::kDeadline && reason != Reason::kUserEnded);
      std::string said = ended ? "guardctl: the lease is over: " + Explain(Text(reason))
                               : "guardctl: the lease is over: the hold that held it is gone";
      if (child > 0 && !child_done) {
        outlived = reason != Reason::kUserEnded;
        said += "; the command goes on without it";
      }
      display.Close();
      if (!line.json) display.Say(said);
    }
    if (!closed && !time_up && until > 0 && Now() >= until) {
      time_up = true;
      joined->fd.Reset();  // leaves: the lease goes on only for the others
      if (child > 0 && !child_done) {
        outlived = true;
        display.Close();
        if (!line.json)
          display.Say("guardctl: this hold's time is up; the command goes on without it");
      }
    }
  }
  display.Close();
  const bool left = !closed && !time_up;
  joined->fd.Reset();
  if (left && !line.json && !plan.quiet)
    display.Say(followed.Gone() ? "guardctl: process " + std::to_string(plan.pid) +
                                      " is gone; left the shared lease"
                                : "guardctl: left the shared lease");
  if (child > 0 && !child_done) {
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    child_done = true;
  }
  if (outlived && plan.strict) return kExitLeaseRanOut;
  if (child_done) return ExitStatusOf(child_status);
  return closed && abnormal ? kExitFailed : kExitOk;
}

}  // namespace

int Hold(const Line& line) {
  std::string error;
  auto plan = PlanHold(line, error);
  if (!plan) return kExitUsage;  // Check said so already
  for (const std::string& app : plan->not_running)
    std::fprintf(stderr, "guardctl: %s is not running now; it is paused if it runs\n", app.c_str());

  // The control socket first: a hold of the user that runs already serves
  // the lease, and this one joins it before anything changes.
  std::unique_ptr<control::Server> server = control::Server::Open(error);
  if (!server) {
    if (error.rfind("another guardctl hold", 0) == 0) return JoinHold(line, *plan);
    // The lease works without it; only other terminals cannot steer it.
    std::fprintf(stderr, "guardctl: extend and end from other terminals are off: %s\n",
                 error.c_str());
  }

  const Signals signals;
  const bool with_command = !plan->command.empty();
  Display display(Display::Choose(line.json, with_command, ::isatty(2), plan->quiet));
  Json reply = Call(StartRequest(*plan));
  if (Failed(reply)) {
    if (line.json) std::printf("%s\n", reply.dump().c_str());
    const Reply refused = client::ReplyOf(reply);
    const std::int64_t deadline = refused.Status.Deadline;
    // Whose lease it is and until when, as far as the daemon tells us.
    if (refused.Error == keepawake::code::kLeaseAlreadyExists && deadline > 0)
      std::fprintf(stderr, "guardctl: a lease is already in force until %s; see guardctl status\n",
                   base::LocalMinute(deadline).c_str());
    else
      std::fputs(Problems(reply).c_str(), stderr);
    return kExitFailed;
  }
  const std::string session = client::ReplyOf(reply).Status.SessionID;
  display.Show(reply);

  pid_t child = -1;
  int child_status = 0;
  bool child_done = false;
  if (with_command) {
    child = Spawn(*plan, signals.old_mask, error);
    if (child < 0) {
      display.Say("guardctl: " + error);
      child_done = true;
      child_status = 127 << 8;  // as a shell reports a command it cannot run
    }
  }
  const Followed followed(plan->pid);

  // The holds that joined this one's lease; this one's own want is `self`.
  Want self = {0, ::getpid(), plan->why, CommandName(*plan),
               plan->fixed_duration ? Now() + plan->config.Seconds : 0};
  std::vector<Want> members;
  Json cached = reply;
  auto next_top_up = Clock::now();
  auto hold_info = [&] {
    Json holds = Json::array({Listed(self)});
    for (const Want& w : members) holds.push_back(Listed(w));
    Json own = {{"joined", display.Joined()}, {"holds", holds}};
    if (!plan->why.empty()) own["why"] = plan->why;
    return own;
  };

  // Requests of the user's other terminals and holds, made as the lease's owner.
  bool over = false;      // the lease ended by itself or from another terminal
  bool outlived = false;  // ... while the command still ran
  auto handle = [&](const Json& request) {
    const std::string method = request["method"];
    if (method == "join" && over)
      return Json{{"error", "lease-expired"}, {"status", cached["status"]}};
    if (method == "join") {
      Want w = {request["member"], request["pid"], request.value("why", ""),
                request.value("command", ""), 0};
      const std::int64_t seconds = request["seconds"];
      const std::int64_t remaining = client::ReplyOf(cached).Status.Remaining;
      if (seconds > 0) {
        w.until = Now() + seconds;
        // The lease covers the longest DURATION, within 7 days ahead.
        const std::int64_t room = keepawake::kMaxLeaseSeconds - remaining - kTopUpMargin;
        const std::int64_t more =
            std::min(room, std::max(seconds - remaining, keepawake::kMinLeaseSeconds));
        if (seconds > remaining && more >= keepawake::kMinLeaseSeconds)
          Call({{"method", "extend"}, {"sessionId", session}, {"seconds", more}});
      } else {
        next_top_up = Clock::now();  // topped up while it runs
      }
      members.push_back(w);
      Json answer = Call({{"method", "cached-status"}});
      answer["error"] = "";
      answer["hold"] = hold_info();
      return answer;
    }
    Json call = {{"method", method}};
    if (method != "status") call["sessionId"] = session;
    if (method == "extend") call["seconds"] = request["seconds"];
    Json answer = Call(call);
    display.Show(Call({{"method", "cached-status"}}));
    if (method == "status") answer["hold"] = hold_info();
    // An extension asked for from another terminal is this hold's to keep.
    if (method == "extend" && !Failed(answer) && self.until > 0)
      self.until = std::max(self.until, client::ReplyOf(answer).Status.Deadline);
    return answer;
  };

  bool interrupted = false, interrupted_again = false;
  bool said_holding = false, self_time_up = false;
  std::uint64_t pushed_revision = 0;
  auto next_refresh = Clock::now();
  for (;;) {
    // This hold is done with the lease; the others keep it going.
    const bool self_done = child_done || interrupted || followed.Gone() || self_time_up;
    const std::size_t others = server ? server->Members() : 0;
    if (self_done && (over || others == 0 || interrupted_again)) break;
    if (self_done && !said_holding && !line.json) {
      said_holding = true;
      display.Say(
          "guardctl: " + std::to_string(others) +
          (others == 1 ? " other hold of yours still needs" : " other holds of yours still need") +
          " the lease; it goes on until they are done, Ctrl-C ends it for all");
    }
    if (!over && Clock::now() >= next_refresh) {
      cached = Call({{"method", "cached-status"}});
      const Snapshot status = client::ReplyOf(cached).Status;
      const bool ends = Over(status, session);
      // The end is said in one sentence below; --json shows its status too.
      if (!ends || line.json) display.Show(cached);
      if (server && status.Revision != pushed_revision) {
        pushed_revision = status.Revision;
        server->Push(cached);
      }
      next_refresh = Clock::now() + kRefresh;
      const std::int64_t remaining = status.Remaining;
      // Without a DURATION the lease follows the command or process: topped
      // up while it runs, never beyond 7 days ahead; so for joined holds
      // that run without one.
      const bool open_ended =
          (!plan->fixed_duration && !self_done) ||
          std::any_of(members.begin(), members.end(), [](const Want& w) { return w.until == 0; });
      if (!ends && open_ended && Clock::now() >= next_top_up &&
          remaining <= keepawake::kMaxLeaseSeconds - kTopUp) {
        const std::int64_t more = keepawake::kMaxLeaseSeconds - remaining - kTopUpMargin;
        Json extended = Call({{"method", "extend"}, {"sessionId", session}, {"seconds", more}});
        next_top_up = Failed(extended) ? Clock::now() + kRetryExtend : Clock::now();
      }
      // A DURATION of this hold that others outlast: its command goes on
      // without it, as if the lease had ended for it.
      if (!ends && !self_time_up && others > 0 && self.until > 0 && Now() >= self.until &&
          status.Deadline > self.until + 1) {
        self_time_up = true;
        if (child > 0 && !child_done) {
          outlived = true;
          if (!line.json) display.Say("guardctl: this hold's time is up; the command goes on");
        }
      }
      if (ends) {
        over = true;
        const Reason reason = status.Reason;
        // The joined holds learn it from the last status and the close.
        if (server) server->DropMembers();
        // The service's orderly stop ended the lease and said so before it
        // went: nothing is left to recover. A command goes on without it.
        const bool service_stopped =
            reason == Reason::kDaemonStopped && status.Phase == Phase::kOff;
        const bool normal = reason == Reason::kDeadline || reason == Reason::kUserEnded;
        std::string said = "guardctl: the lease is over: " + Explain(Text(reason));
        if (service_stopped) said = "guardctl: " + Explain(Text(reason));
        if (child > 0 && !child_done) {
          // Ended by its owner from another terminal: asked for, not outlived.
          outlived = outlived || reason != Reason::kUserEnded;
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
    std::vector<pollfd> fds = {{signals.fd.Get(), POLLIN, 0}};
    followed.Watch(fds);
    const std::size_t first_control = fds.size();
    if (server) server->Watch(fds);
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - Clock::now());
    const int ready = ::poll(fds.data(), fds.size(), over ? 500 : std::max<int>(0, wait.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int sig : signals.Read()) {
      if (interrupted) interrupted_again = true;
      interrupted = true;
      if (!child_done) Forward(child, sig);
    }
    if (child > 0 && !child_done && ::waitpid(child, &child_status, WNOHANG) == child)
      child_done = true;
    if (server && ready > 0) server->Serve(fds, first_control, handle);
    if (server)
      for (int id : server->Left())
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [id](const Want& w) { return w.member == id; }),
                      members.end());
  }
  display.Close();

  int status = kExitOk;
  if (!over) {
    Json ended = Call({{"method", "end"}, {"sessionId", session}});
    if (server) server->Push(Call({{"method", "cached-status"}}));  // the joined holds' last word
    if (line.json) std::printf("%s\n", ended.dump().c_str());
    if (Failed(ended)) {
      std::fputs(Problems(ended).c_str(), stderr);
      status = kExitFailed;
    } else if (!line.json && !plan->quiet) {
      display.Say(followed.Gone()
                      ? "guardctl: process " + std::to_string(plan->pid) + " is gone; lease ended"
                      : "guardctl: lease ended");
    }
  }
  server.reset();  // nobody can steer what ends now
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

}  // namespace keepawake::guardctl
