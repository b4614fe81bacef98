// The command line, read against the command table, and every check that
// can be made before anything is asked of the daemon: a usage error is
// found here or not at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/cli/guardctl/table.h"
#include "keepawake/protocol/records.h"

namespace keepawake::guardctl {

struct Line {
  bool json = false;
  bool help = false;
  bool version = false;
  const CommandEntry* command = nullptr;
  std::vector<std::string> operands;
  std::map<std::string, std::vector<std::string>, std::less<>> options;  // by name
  std::vector<std::string> trailing;                                     // after "--"
  bool has_trailing = false;

  // The option's last value, or `fallback`.
  std::string Option(std::string_view name, const std::string& fallback = "") const;
};

// Reads the arguments (without the program name). On a usage error: nothing,
// and `error` says what is wrong.
std::optional<Line> ParseLine(const std::vector<std::string>& args, std::string& error);

// "90", "90s", "15m", "2h", "7d", "1h30m": seconds; nothing when malformed.
// Huge values saturate rather than wrap; the limits of a lease are checked by
// the callers.
std::optional<std::int64_t> ParseDuration(std::string_view text);
// 5400 -> "1h30m0s", 42 -> "42s".
std::string FormatDuration(std::int64_t seconds);

// The hotspot credential scope unless --scope gives one.
inline const std::string kDefaultScope(64, '0');

// A value as given, in double quotes with escapes when it is empty or holds
// blanks, quotes or control characters.
std::string Shown(const std::string& value);

// The applications --pause may name: those with a desktop entry in the
// system's application directories, and those of the user running now.
struct KnownApps {
  std::function<bool(const std::string&)> installed;
  std::vector<std::string> running;
};
KnownApps SystemApps();

// Everything `hold` needs, checked: the lease's configuration passes the
// daemon's own checks, the paused applications are known, a followed process
// may be signalled by the user, and COMMAND resolves to an executable file.
struct HoldPlan {
  keepawake::Config config;
  bool fixed_duration = false;  // DURATION was given
  std::string scope;
  std::string why;  // --why, kept by the hold
  pid_t pid = 0;    // --pid, 0 without
  bool strict = false, quiet = false;
  std::vector<std::string> command;      // as given; empty without one
  std::string program;                   // the resolved executable of command[0]
  std::vector<std::string> not_running;  // paused applications not running now
};
// On failure `error` says why and `status` is the exit status: 2 for a usage
// error, 126 or 127 for a COMMAND that cannot run. `known` defaults to
// SystemApps(), read only when --pause is given.
std::optional<HoldPlan> PlanHold(const Line& line, std::string& error, int* status = nullptr,
                                 const KnownApps* known = nullptr);
inline constexpr std::size_t kMaxWhy = 200;

// extend's DURATION, checked against the limits of an extension.
std::optional<std::int64_t> PlanExtend(const Line& line, std::string& error);

// save-secret's and hold's --scope: 64 lowercase hexadecimal digits.
std::optional<std::string> PlanScope(const Line& line, std::string& error);

// `name` as the shell would run it: a path with a slash as it is, else the
// first match along PATH; it must be an executable regular file. The path,
// or nothing with `error` set and `status` 127 (not found) or 126 (not
// executable), as a shell would exit.
std::optional<std::string> ResolveProgram(const std::string& name, std::string& error,
                                          int* status = nullptr);

}  // namespace keepawake::guardctl
