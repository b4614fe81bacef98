// The power-management tool the daemon runs: reads and changes the two
// settings it relies on, through the back end chosen at build time.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

#if defined(PMSET_SYSTEM_ROOT)
#if !defined(PMSET_SLEEP_DROPIN) || !defined(PMSET_PROFILE_STATE)
#error "the system back end needs PMSET_SLEEP_DROPIN and PMSET_PROFILE_STATE"
#endif
#elif !defined(PMSET_STANDIN_STATE)
#error "PMSET_STANDIN_STATE must name the state file"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: pmset -g live | -g custom | -a disablesleep 0|1 | -b lowpowermode 0|1";

// The #error checks above end the build when a macro is missing, so whichever branch is compiled
// has the values it needs.
std::unique_ptr<pmset::Backend> MakeBackend() {
#if defined(PMSET_SYSTEM_ROOT)
  return pmset::NewSystemBackend({PMSET_SYSTEM_ROOT, PMSET_SLEEP_DROPIN, PMSET_PROFILE_STATE});
#else
  return pmset::NewStateBackend(PMSET_STANDIN_STATE);
#endif
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "pmset: %s\n", message.c_str());
  return 1;
}

std::string Value(bool on) { return on ? "1" : "0"; }

// Any what other than "live" prints the custom report; main lets only these two words through.
int Show(pmset::Backend& backend, std::string_view what) {
  std::string out;
  if (what == "live") {
    base::Result<bool> sleep = backend.SleepDisabled();
    if (!sleep.Ok()) return Fail(sleep.Error().Message());
    out =
        "System-wide power settings:\n SleepDisabled\t\t" + Value(*sleep) + "\nCurrently in use:\n";
  } else {
    base::Result<std::optional<bool>> low = backend.LowPower();
    if (!low.Ok()) return Fail(low.Error().Message());
    out = "Battery Power:\n";
    // low holds a result around an optional: the first star takes the optional, the second its
    // value. An empty optional drops the line, and the headings still print.
    if (low->has_value()) out += " lowpowermode         " + Value(**low) + "\n";
    out += "AC Power:\n";
  }
  std::fputs(out.c_str(), stdout);
  // A failed flush turns into exit status 1, so output lost at this point isn't reported as
  // success.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Change(pmset::Backend& backend, std::string_view scope, std::string_view name,
           std::string_view value) {
  bool sleep = scope == "-a" && name == "disablesleep";
  bool low = scope == "-b" && name == "lowpowermode";
  // Scope and name count as a pair, so -a lowpowermode is refused. This comes before the root
  // check, so a wrong command line gets the usage text whoever the user is.
  if ((!sleep && !low) || (value != "0" && value != "1")) return Fail(std::string(kUsage));
  if (::geteuid() != 0) return Fail("changing settings requires root");
  bool on = value == "1";
  base::Error err = sleep ? backend.SetSleepDisabled(on) : backend.SetLowPower(on);
  return !err.Ok() ? Fail(err.Message()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::unique_ptr<pmset::Backend> backend = MakeBackend();
  if (args.size() == 2 && args[0] == "-g" && (args[1] == "live" || args[1] == "custom"))
    return Show(*backend, args[1]);
  // Also catches -g live x, which has three arguments and gets the usage text from Change.
  if (args.size() == 3) return Change(*backend, args[0], args[1], args[2]);
  return Fail(std::string(kUsage));
}
