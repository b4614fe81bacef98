// Stand-in for the system's power-management tool: reads and changes the
// two settings the daemon relies on, kept in a root-owned state file.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

#ifndef PMSET_STANDIN_STATE
#error "PMSET_STANDIN_STATE must name the state file"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: pmset -g live | -g custom | -a disablesleep 0|1 | -b lowpowermode 0|1";

int Fail(const std::string& message) {
  std::fprintf(stderr, "pmset: %s\n", message.c_str());
  return 1;
}

std::string Value(bool on) { return on ? "1" : "0"; }

int Show(std::string_view what) {
  base::Result<pmset::Settings> s = pmset::Load(PMSET_STANDIN_STATE);
  if (!s) return Fail(s.error().message());
  std::string out;
  if (what == "live") {
    out = "System-wide power settings:\n SleepDisabled\t\t" + Value(s->sleep_disabled) +
          "\nCurrently in use:\n";
  } else {
    out = "Battery Power:\n lowpowermode         " + Value(s->battery_low_power) + "\nAC Power:\n";
  }
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Change(std::string_view scope, std::string_view name, std::string_view value) {
  bool sleep = scope == "-a" && name == "disablesleep";
  bool low = scope == "-b" && name == "lowpowermode";
  if ((!sleep && !low) || (value != "0" && value != "1")) return Fail(std::string(kUsage));
  if (::geteuid() != 0) return Fail("changing settings requires root");
  bool on = value == "1";
  base::Error err = pmset::Update(PMSET_STANDIN_STATE, [&](pmset::Settings& s) {
    (sleep ? s.sleep_disabled : s.battery_low_power) = on;
  });
  return err ? Fail(err.message()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "-g" && (args[1] == "live" || args[1] == "custom"))
    return Show(args[1]);
  if (args.size() == 3) return Change(args[0], args[1], args[2]);
  return Fail(std::string(kUsage));
}
