// hold: start a lease, keep a live line from the pushes, and end the lease
// on Ctrl-C or when the command it guards exits.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keepawake/cli/guardctl/cli.h"

extern char** environ;

namespace guardctl {

namespace {

struct HoldArgs {
  std::int64_t seconds = 0;
  std::int64_t end_floor = 10;
  std::int64_t low_power_floor = 20;
  std::vector<std::string> apps;
  std::optional<std::string> ssid;
  std::string scope = kDefaultScope;
  std::vector<std::string> command;
};

std::optional<std::int64_t> Percent(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(text);
}

std::optional<HoldArgs> ParseHold(const std::vector<std::string>& args, std::string& error) {
  HoldArgs out;
  std::size_t i = 0;
  bool have_duration = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return std::nullopt;
      }
      return args[++i];
    };
    if (a == "--end-floor" || a == "--low-power-floor") {
      auto v = value();
      auto n = v ? Percent(*v) : std::nullopt;
      if (!n) {
        if (error.empty()) error = a + " needs a percentage";
        return std::nullopt;
      }
      (a == "--end-floor" ? out.end_floor : out.low_power_floor) = *n;
    } else if (a == "--pause") {
      auto v = value();
      if (!v) return std::nullopt;
      out.apps.push_back(*v);
    } else if (a == "--hotspot") {
      if (!(out.ssid = value())) return std::nullopt;
    } else if (a == "--scope") {
      auto v = value();
      if (!v) return std::nullopt;
      out.scope = *v;
    } else if (!have_duration && a.rfind("-", 0) != 0) {
      auto d = ParseDuration(a);
      if (!d) {
        error = "not a duration: " + a;
        return std::nullopt;
      }
      out.seconds = *d;
      have_duration = true;
    } else {
      error = "unexpected argument: " + a;
      return std::nullopt;
    }
  }
  if (!have_duration) {
    error = "hold needs a DURATION";
    return std::nullopt;
  }
  if (i < args.size() && out.command.empty()) {
    error = "nothing after --";
    return std::nullopt;
  }
  return out;
}

Json StartRequest(const HoldArgs& h) {
  Json request = {{"method", "start"},
                  {"config",
                   {{"seconds", h.seconds},
                    {"lowPowerFloor", h.low_power_floor},
                    {"endFloor", h.end_floor},
                    {"apps", h.apps},
                    {"hotspot", h.ssid.has_value()},
                    {"ssid", h.ssid.value_or("")}}}};
  if (h.ssid) request["scope"] = h.scope;
  return request;
}

// The live line on a terminal, a line per change otherwise, or the status
// replies as JSON.
class Display {
 public:
  explicit Display(bool json) : json_(json), tty_(::isatty(2)) {}
  void Show(const Json& reply) {
    const Json& status = reply["status"];
    if (json_) {
      const std::uint64_t rev = status.value("revision", std::uint64_t{0});
      if (rev != revision_) std::printf("%s\n", reply.dump().c_str());
      std::fflush(stdout);
      revision_ = rev;
      return;
    }
    std::string line = LiveLine(status);
    if (tty_) {
      if (line != last_) std::fprintf(stderr, "\r\033[K%s", line.c_str());
      drawn_ = true;
    } else {
      // Without a terminal only the changes of phase and reason are news.
      std::string key = status.value("phase", "") + "/" + status.value("reason", "");
      if (key != key_) std::fprintf(stderr, "%s\n", line.c_str());
      key_ = key;
    }
    last_ = line;
  }
  void Message(const std::string& text) {
    if (tty_ && drawn_) std::fputs("\r\033[K", stderr);
    std::fputs(text.c_str(), stderr);
    if (tty_ && drawn_) std::fputs(last_.c_str(), stderr);
  }
  void Finish() {
    if (tty_ && drawn_ && !json_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  const bool json_;
  const bool tty_;
  bool drawn_ = false;
  std::uint64_t revision_ = 0;
  std::string last_, key_;
};

// The lease we started is no longer in force.
bool Over(const Json& status, const std::string& session) {
  const std::string phase = status.value("phase", "");
  return status.value("sessionId", "") != session || !status.value("owned", false) ||
         (phase != "running" && phase != "starting");
}

pid_t Spawn(const std::vector<std::string>& command, const sigset_t& mask, std::string& error) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = command[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

int ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kExitFailed;
}

}  // namespace

int Hold(const Options& opts) {
  std::string error;
  auto args = ParseHold(opts.args, error);
  if (!args) {
    std::fprintf(stderr, "guardctl: %s\n(see guardctl --help)\n", error.c_str());
    return kExitUsage;
  }
  // Blocked before the bridge's first call, so that its threads never take
  // them: the loop below picks them up.
  sigset_t signals, old_mask;
  ::sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never arrives; SIGHUP stays as it came (nohup).
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  Display display(opts.json);
  Json reply = Call(StartRequest(*args));
  if (Failed(reply)) {
    if (opts.json) std::printf("%s\n", reply.dump().c_str());
    std::fputs(Problems(reply).c_str(), stderr);
    return kExitFailed;
  }
  const std::string session = reply["status"].value("sessionId", "");
  display.Show(reply);

  pid_t child = -1;
  int child_status = 0;
  bool child_done = false;
  if (!args->command.empty()) {
    child = Spawn(args->command, old_mask, error);
    if (child < 0) {
      display.Message("guardctl: " + error + "\n");
      child_done = true;
      child_status = (127 << 8);  // as a shell reports a command it cannot run
    }
  }

  bool over = false;  // the lease ended by itself
  int signal_seen = 0;
  for (;;) {
    if (child > 0 && !child_done) {
      pid_t got = ::waitpid(child, &child_status, WNOHANG);
      if (got == child) child_done = true;
    }
    if (child_done || signal_seen) break;
    if (!over) {
      Json cached = Call({{"method", "cached-status"}});
      display.Show(cached);
      if (Over(cached["status"], session)) {
        over = true;
        display.Finish();
        display.Message("guardctl: the lease is over: " +
                        Explain(cached["status"].value("reason", "")) + "\n");
        if (child < 0) {
          const std::string reason = cached["status"].value("reason", "");
          return reason == "deadline" ? kExitOk : kExitFailed;
        }
      }
    }
    timespec wait{0, 500 * 1000 * 1000};
    int sig = ::sigtimedwait(&signals, nullptr, &wait);
    if (sig > 0) {
      signal_seen = sig;
      // A Ctrl-C on the terminal reached the command already.
      bool terminal_sent = sig == SIGINT && ::isatty(0) && ::tcgetpgrp(0) == ::getpgrp();
      if (child > 0 && !child_done && !terminal_sent) ::kill(child, sig);
    }
  }
  display.Finish();

  int status = kExitOk;
  if (!over) {
    Json ended = Call({{"method", "end"}, {"sessionId", session}});
    if (opts.json) std::printf("%s\n", ended.dump().c_str());
    if (Failed(ended)) {
      std::fputs(Problems(ended).c_str(), stderr);
      status = kExitFailed;
    } else if (!opts.json) {
      std::fputs("guardctl: lease ended\n", stderr);
    }
  }
  if (child > 0 && !child_done) {
    // Interrupted: the command goes its own way out; its status is ours.
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    child_done = true;
  }
  if (child_done) return ExitStatusOf(child_status);
  return status;
}

}  // namespace guardctl
