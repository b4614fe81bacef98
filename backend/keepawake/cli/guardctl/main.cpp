// guardctl: keeps the computer awake for a timed task through the guard
// daemon. Everything goes through the client bridge.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/protocol/settings.h"

namespace {

using namespace guardctl;

int Run(int argc, char** argv) {
  std::string error;
  auto line = ParseLine(std::vector<std::string>(argv + 1, argv + argc), error);
  if (line && line->version) {
    std::printf("guardctl %.*s\n", static_cast<int>(keepawake::settings::Version().size()),
                keepawake::settings::Version().data());
    return kExitOk;
  }
  if (line && line->help) {
    const CommandEntry* c = line->command;
    std::fputs((c && c->name != "help" ? CommandHelp(*c) : Usage()).c_str(), stdout);
    return kExitOk;
  }
  if (!line) {
    std::fprintf(stderr, "guardctl: %s; see guardctl help\n", error.c_str());
    return kExitUsage;
  }
  if (const int checked = Check(*line, error); checked != kExitOk) {
    // A command that cannot run is no usage error: it is said as env(1) says it.
    if (checked == kExitUsage)
      std::fprintf(stderr, "guardctl: %s; see guardctl help\n", error.c_str());
    else
      std::fprintf(stderr, "guardctl: %s\n", error.c_str());
    return checked;
  }
  if (line->command->name == "help") return Help(*line);
  // The daemon admits no root client: say so now rather than after its
  // connection times out.
  if (::getuid() == 0 || ::geteuid() == 0) {
    std::fprintf(stderr, "guardctl: %s\n", kRootRefused);
    return kExitFailed;
  }
  static const std::map<std::string_view, int (*)(const Line&)> kCommands = {
      {"status", Status},          {"hold", Hold},
      {"extend", Extend},          {"end", End},
      {"recover", Recover},        {"apps", Apps},
      {"save-secret", SaveSecret}, {"forget-secret", ForgetSecret},
  };
  return kCommands.at(line->command->name)(*line);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  // The bridge's threads may still be at work: leave without running static
  // destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
