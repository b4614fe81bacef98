/*
 * Turns the argument list into a checked plan, so that bad input is refused before a lease is
 * asked for. ParseLine sorts the arguments into a Line with the help of the command table, and
 * PlanHold, PlanExtend and PlanScope then read their values from that Line. A failure comes back
 * as an empty optional with the message in `error`; nothing is printed here. PlanHold and
 * ResolveProgram also report an exit status through an optional pointer. No state is kept between
 * calls, but PlanHold asks the system about applications, processes and files, so its answer holds
 * only for that moment.
 */
#include "keepawake/cli/guardctl/line.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"
#include "keepawake/cli/guardctl/cli.h"
#include "platform/apps/app_identity.h"
#include "platform/apps/processes.h"

namespace keepawake::guardctl {

namespace {

// The result points into `options` and is valid only as long as that vector is.
const OptionEntry* FindOption(const std::vector<OptionEntry>& options, std::string_view name) {
  for (const OptionEntry& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

// Takes one to three digits, so "007" gives 7 while "-5" and "20%" give nothing. The length limit
// keeps stoll from throwing; the range is not checked here, and "999" passes.
std::optional<std::int64_t> Percent(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(text);
}

// A duration within the limits of a lease; `what` names it in the error.
std::optional<std::int64_t> LeaseSeconds(const std::string& text, std::string_view code,
                                         std::string& error) {
  auto seconds = ParseDuration(text);
  if (!seconds) {
    error = "not a duration: " + Shown(text) + "; use e.g. 90s, 45m, 2h, 1h30m or 7d";
    return std::nullopt;
  }
  // Both limits are themselves allowed. `code` selects the wording: PlanHold passes the one for a
  // duration, PlanExtend the one for an extension.
  if (*seconds < keepawake::kMinLeaseSeconds || *seconds > keepawake::kMaxLeaseSeconds) {
    error = Explain(code) + ": " + text;
    return std::nullopt;
  }
  return seconds;
}

// Sets `status` only on failure, with the numbers a shell uses: 127 for a command that is not
// found, 126 for one that cannot be run.
bool Executable(const std::string& path, std::string& error, int& status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "no such command: " + path;
    status = 127;
    return false;
  }
  // Directories usually carry the execute bit, so access() alone would let them through.
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    error = "not an executable file: " + path;
    status = 126;
    return false;
  }
  return true;
}

// The battery floors, each named with its value or its default.
std::string FloorsError(const Line& line, std::int64_t end, std::int64_t low) {
  // Runs after Validate has refused the pair. With only --end-floor 25 given, `low` is still its
  // default 20, so the message names 20 as a default and asks for the other option too.
  const bool end_given = line.options.count("--end-floor") > 0;
  const bool low_given = line.options.count("--low-power-floor") > 0;
  // The range comes before the comparison: an end floor of 0 is below a low-power floor of 20, and
  // a message about their order would mislead.
  if (end < 1) return "--end-floor must be at least 1, not " + std::to_string(end);
  if (low > 99) return "--low-power-floor must be at most 99, not " + std::to_string(low);
  if (end_given && low_given)
    return "--end-floor " + std::to_string(end) + " must be below --low-power-floor " +
           std::to_string(low);
  if (end_given)
    return "--end-floor " + std::to_string(end) +
           " must be below the low-power floor, which defaults to " + std::to_string(low) +
           "; give --low-power-floor too";
  return "--low-power-floor " + std::to_string(low) +
         " must be above the end floor, which defaults to " + std::to_string(end) +
         "; give --end-floor too";
}

// The first --pause value that the daemon would refuse, named.
std::string AppsError(const keepawake::Config& config) {
  const std::vector<std::string>& apps = config.AppList();
  if (apps.size() > keepawake::kMaxApps)
    return "--pause is given " + std::to_string(apps.size()) + " times; " +
           Explain(keepawake::code::kTooManyApps);
  // Each value is put alone into a copy of the configuration and validated there, which shows the
  // one at fault while the check itself stays in Config.
  keepawake::Config probe = config;
  for (auto it = apps.begin(); it != apps.end(); ++it) {
    const std::string& app = *it;
    // Searches only the values before this one, so the repeat is reported and not the first use:
    // for a, b, a the third value finds the first.
    if (std::find(apps.begin(), it, app) != it) return "--pause " + Shown(app) + " is given twice";
    probe.Apps = {app};
    if (!probe.Validate().Ok())
      return "--pause " + Shown(app) +
             " is not an application identifier: 3 to 200 letters, digits, dots, hyphens or "
             "underscores, not starting with a hyphen";
  }
  return Explain(keepawake::code::kInvalidApp);
}

// --pause names known applications; those not running now are noted.
bool CheckKnown(const std::vector<std::string>& pauses, const KnownApps& known,
                std::vector<std::string>& not_running, std::string& error) {
  for (const std::string& app : pauses) {
    // Running is checked first, so an application that runs without an installed entry is
    // accepted.
    const bool running =
        std::find(known.running.begin(), known.running.end(), app) != known.running.end();
    if (running) continue;
    // `installed` may hold no function; then only running applications are accepted.
    if (!known.installed || !known.installed(app)) {
      error = "--pause " + app +
              ": no such application is installed or running; guardctl apps lists the running "
              "ones";
      return false;
    }
    not_running.push_back(app);
  }
  return true;
}

// --pid: a process the user may signal, as kill(2) decides.
std::optional<pid_t> FollowedProcess(const std::string& text, std::string& error) {
  // Nine digits fit both stoll and a 32-bit pid_t. Zero is refused because kill(2) takes it as the
  // caller's own process group.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoll(text) < 1) {
    error = "--pid needs a process id, not " + Shown(text);
    return std::nullopt;
  }
  const pid_t pid = static_cast<pid_t>(std::stoll(text));
  // Signal 0 delivers nothing; the call only reports whether the process exists and may be
  // signalled.
  if (::kill(pid, 0) != 0) {
    error = errno == EPERM ? "--pid " + text +
                                 ": that process is not yours; hold follows only processes you "
                                 "may signal"
                           : "--pid " + text + ": no such process";
    return std::nullopt;
  }
  return pid;
}

}  // namespace

// The last value wins, so a repeatable option must be read from `options` directly, as PlanHold
// does for --pause. The fallback is for an option that was not given; one given with an empty
// value returns that empty value.
std::string Line::Option(std::string_view name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() || it->second.empty() ? fallback : it->second.back();
}

std::optional<Line> ParseLine(const std::vector<std::string>& args, std::string& error) {
  Line line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Kept apart from `trailing` so that a bare "--" can be told from none at all. What follows
      // is copied unread, so the command's own options are not taken for ours.
      line.has_trailing = true;
      line.trailing.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "-h") {
      line.help = true;
      continue;
    }
    // A lone "-" is not an option and goes on as a command or operand.
    if (a.size() > 1 && a[0] == '-') {
      // Splits at the first '=' only: "--why=a=b" has the value "a=b". Without one, substr takes
      // the whole argument as the name.
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (name == "--json" || name == "--help" || name == "--version") {
        if (eq != std::string::npos) {
          error = name + " takes no value";
          return std::nullopt;
        }
        (name == "--json" ? line.json : name == "--help" ? line.help : line.version) = true;
        continue;
      }
      // Options belong to a command, so they must come after it; before it only the general ones
      // above are known.
      const OptionEntry* option = line.command ? FindOption(line.command->options, name) : nullptr;
      if (!option) {
        error = "unknown option " + name;
        if (line.command) error += " for " + std::string(line.command->name);
        return std::nullopt;
      }
      std::string value;
      if (option->value.empty()) {
        if (eq != std::string::npos) {
          error = name + " takes no value";
          return std::nullopt;
        }
      } else if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like: after --why, even "--json" or "--"
        // becomes the value.
        value = args[++i];
      } else {
        error = name + " needs a value " + std::string(option->value);
        return std::nullopt;
      }
      auto& values = line.options[name];
      if (!values.empty() && !option->repeatable) {
        error = name + " is given twice";
        return std::nullopt;
      }
      // An option without a value stores an empty string, so that options.count() sees it.
      values.push_back(value);
      continue;
    }
    if (!line.command) {
      line.command = FindCommand(a);
      if (!line.command) {
        error = "unknown command " + a;
        return std::nullopt;
      }
      continue;
    }
    line.operands.push_back(a);
  }
  // Returned before the checks on the whole line, so `command` may be null here; callers must look
  // at these two flags first.
  if (line.help || line.version) return line;
  if (!line.command) {
    error = "no command given";
    return std::nullopt;
  }
  const CommandEntry& c = *line.command;
  if (line.has_trailing && !c.takes_command) {
    error = std::string(c.name) + " takes no command after --";
    return std::nullopt;
  }
  if (line.has_trailing && line.trailing.empty()) {
    error = "nothing after --";
    return std::nullopt;
  }
  if (line.operands.size() < c.min_operands || line.operands.size() > c.max_operands) {
    error = std::string(c.name) +
            (c.operands.empty() ? " takes no arguments" : " takes " + std::string(c.operands));
    if (line.operands.size() > c.max_operands) error += ", not " + line.operands.back();
    return std::nullopt;
  }
  return line;
}

// Adds up number and unit pairs in any order: "1h30m" is 3600 + 1800 = 5400, and so is "30m1h". A
// single bare number counts as seconds. Zero is returned as it is; the limits of a lease are
// applied in LeaseSeconds.
std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  // True until a unit is read; a number without a unit is accepted only while it holds.
  bool plain = true;
  while (i < text.size()) {
    std::int64_t n = 0;
    std::size_t digits = 0;
    constexpr std::int64_t kHuge = 1'000'000'000'000;  // far beyond any lease, far from overflow
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = std::min(kHuge, n * 10 + (text[i++] - '0'));
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    std::int64_t unit = 1;
    if (i < text.size()) {
      plain = false;
      switch (text[i++]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
      }
    } else if (!plain) {
      return std::nullopt;  // "1h30" is ambiguous
    }
    // `n` is at most 10^12, so the largest product, in days, is 8.64 * 10^16; added to a capped
    // total it stays far below the 64-bit limit, however many pairs follow.
    total = std::min<std::int64_t>(1'000'000'000'000'000, total + n * unit);
  }
  return total;
}

// Once a unit appears the smaller ones follow even when zero: 3600 gives "1h0m0s" and 45 gives
// "45s". A negative value is shown as "0s".
std::string FormatDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::string out;
  const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60,
                     s = seconds % 60;
  if (d) out += std::to_string(d) + "d";
  if (d || h) out += std::to_string(h) + "h";
  if (d || h || m) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

// The default passes the same check as a given value. PlanHold checks the scope even without
// --hotspot, though the start request carries it only with one.
std::optional<std::string> PlanScope(const Line& line, std::string& error) {
  const std::string scope = line.Option("--scope", kDefaultScope);
  if (scope.size() != 64 || scope.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = "--scope needs 64 lowercase hexadecimal digits";
    return std::nullopt;
  }
  return scope;
}

std::string Shown(const std::string& value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would
    // count as control characters.
    return static_cast<unsigned char>(ch) <= ' ' || ch == '"' || ch == '\\' || ch == 0x7f;
  });
  return plain ? value : base::Quote(value);
}

KnownApps SystemApps() {
  KnownApps known;
  // The lambda owns the directories, so `installed` stays usable after this function returns.
  known.installed = [dirs = apps::AppDirectories(apps::SystemAppDirs())](const std::string& app) {
    return dirs.Find(app + ".desktop").has_value();
  };
  for (const apps::RunningApplication& app : apps::DefaultWorkspace()->RunningApplications())
    if (!app.bundle.empty()) known.running.push_back(app.bundle);
  return known;
}

std::optional<HoldPlan> PlanHold(const Line& line, std::string& error, int* status,
                                 const KnownApps* known) {
  int ignored = 0;
  int& exit_status = status ? *status : ignored;
  // Each early return below reports a usage error unless ResolveProgram has put 126 or 127 in its
  // place; success is set only at the end.
  exit_status = kExitUsage;
  HoldPlan plan;
  keepawake::Config& c = plan.config;
  const bool follows = line.options.count("--pid") > 0;
  if (follows && line.has_trailing) {
    error = "hold follows either --pid or a COMMAND, not both";
    return std::nullopt;
  }
  if (!line.operands.empty()) {
    auto seconds = LeaseSeconds(line.operands[0], keepawake::code::kInvalidDuration, error);
    if (!seconds) return std::nullopt;
    c.Seconds = *seconds;
    // Also set when a COMMAND or --pid is given with the DURATION; Hold then does not top up the
    // lease on this hold's account.
    plan.fixed_duration = true;
  } else if (line.has_trailing || follows) {
    c.Seconds = keepawake::kMaxLeaseSeconds;  // extended as long as it runs
  } else {
    error = "hold needs a DURATION, --pid PID or a COMMAND";
    return std::nullopt;
  }
  plan.strict = line.options.count("--strict") > 0;
  plan.quiet = line.options.count("--quiet") > 0;
  if (plan.strict && !line.has_trailing) {
    error = "--strict needs a COMMAND";
    return std::nullopt;
  }
  for (auto [name, field, fallback] : {std::tuple{"--end-floor", &c.EndFloor, 10},
                                       std::tuple{"--low-power-floor", &c.LowPowerFloor, 20}}) {
    // The defaults go through the same parsing as given values and are written to the
    // configuration, where FloorsError finds them again.
    const std::string text = line.Option(name, std::to_string(fallback));
    auto n = Percent(text);
    if (!n) {
      error = std::string(name) + " needs a whole percentage, not " + Shown(text);
      return std::nullopt;
    }
    *field = *n;
  }
  auto pauses = line.options.find("--pause");
  c.Apps = pauses == line.options.end() ? std::vector<std::string>{} : pauses->second;
  const std::string ssid = line.Option("--hotspot");
  // Decided by the option's presence, not its value, so an empty name reaches Validate instead of
  // quietly turning the hotspot off.
  c.Hotspot = line.options.count("--hotspot") > 0;
  c.SSID = ssid;
  // The daemon's own checks, so that what passes here is what it accepts;
  // the message names the value at fault.
  if (base::Error err = c.Validate(); !err.Ok()) {
    const std::string& code = err.Message();
    if (code == keepawake::code::kInvalidBatteryFloors)
      error = FloorsError(line, c.EndFloor, c.LowPowerFloor);
    else if (code == keepawake::code::kInvalidHotspot)
      error = "--hotspot " + Shown(ssid) + ": " + Explain(code);
    else if (code == keepawake::code::kTooManyApps || code == keepawake::code::kInvalidApp)
      error = AppsError(c);
    else
      error = Explain(code);
    return std::nullopt;
  }
  // Only now, after Validate, are the identifiers used to build file names. Without --pause the
  // system is not searched at all.
  if (!c.AppList().empty()) {
    const KnownApps system = known ? KnownApps{} : SystemApps();
    if (!CheckKnown(c.AppList(), known ? *known : system, plan.not_running, error))
      return std::nullopt;
  }
  plan.why = line.Option("--why");
  // Counts bytes, not characters; bytes above 0x7f pass, while tabs and line breaks do not.
  if (line.options.count("--why") && (plan.why.empty() || plan.why.size() > kMaxWhy ||
                                      std::any_of(plan.why.begin(), plan.why.end(), [](char ch) {
                                        return static_cast<unsigned char>(ch) < ' ' || ch == 0x7f;
                                      }))) {
    error = "--why " + Shown(plan.why.substr(0, 40)) +
            ": say what the lease is for in 1 to 200 bytes, on one line";
    return std::nullopt;
  }
  auto scope = PlanScope(line, error);
  if (!scope) return std::nullopt;
  plan.scope = *scope;
  if (follows) {
    auto pid = FollowedProcess(line.Option("--pid"), error);
    if (!pid) return std::nullopt;
    plan.pid = *pid;
  }
  if (line.has_trailing) {
    // ParseLine has made sure that `trailing` is not empty. The path found here is what Spawn
    // runs, while `command` keeps the name as typed for argv[0].
    auto program = ResolveProgram(line.trailing[0], error, &exit_status);
    if (!program) return std::nullopt;
    plan.command = line.trailing;
    plan.program = *program;
  }
  exit_status = kExitOk;
  return plan;
}

// at(0) throws when there is no operand, so the Line must hold one.
std::optional<std::int64_t> PlanExtend(const Line& line, std::string& error) {
  return LeaseSeconds(line.operands.at(0), keepawake::code::kInvalidExtension, error);
}

std::optional<std::string> ResolveProgram(const std::string& name, std::string& error,
                                          int* status) {
  int ignored = 0;
  int& exit_status = status ? *status : ignored;
  if (name.empty()) {
    error = "no such command: an empty name";
    exit_status = 127;
    return std::nullopt;
  }
  // A name with a slash is a path and is not looked up in PATH.
  if (name.find('/') != std::string::npos) {
    if (!Executable(name, error, exit_status)) return std::nullopt;
    return name;
  }
  const char* env = std::getenv("PATH");
  const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  bool denied = false;
  // The "<=" lets a trailing colon count as one more, empty entry: for "/bin:" the second pass
  // starts at 5, the size, and looks in the current directory.
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate.append("/").append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The search goes on, since a later directory may hold a file that can be run; if none does,
    // this makes the result 126 instead of 127.
    denied = true;
  }
  error = denied ? "not an executable file: " + name : "no such command: " + name;
  exit_status = denied ? 126 : 127;
  return std::nullopt;
}

}  // namespace keepawake::guardctl
