// guardctl: keeps the computer awake for a timed task through the guard
// daemon. Everything goes through the client bridge.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/protocol/settings.h"

namespace {

using namespace keepawake::guardctl;

int Run(int argc, char** argv) {
  std::string error;
  auto line =
      keepawake::guardctl::ParseLine(std::vector<std::string>(argv + 1, argv + argc), error);
  if (line && line->version) {
    std::printf("guardctl %.*s\n", static_cast<int>(keepawake::settings::Version().size()),
                keepawake::settings::Version().data());
    return keepawake::guardctl::kExitOk;
  }
  if (line && line->help) {
    const CommandEntry* c = line->command;
    std::fputs((c && c->name != "help" ? keepawake::guardctl::CommandHelp(*c)
                                       : keepawake::guardctl::Usage())
                   .c_str(),
               stdout);
    return keepawake::guardctl::kExitOk;
  }
  if (!line) {
    std::fprintf(stderr, "guardctl: %s; see guardctl help\n", error.c_str());
    return keepawake::guardctl::kExitUsage;
  }
  if (const int checked = keepawake::guardctl::Check(*line, error);
      checked != keepawake::guardctl::kExitOk) {
    // A command that cannot run is no usage error: it is said as env(1) says it.
    if (checked == keepawake::guardctl::kExitUsage)
      std::fprintf(stderr, "guardctl: %s; see guardctl help\n", error.c_str());
    else
      std::fprintf(stderr, "guardctl: %s\n", error.c_str());
    return checked;
  }
  if (line->command->name == "help") return keepawake::guardctl::Help(*line);
  // The daemon admits no root client: say so now rather than after its
  // connection times out.
  if (::getuid() == 0 || ::geteuid() == 0) {
    std::fprintf(stderr, "guardctl: %s\n", keepawake::guardctl::kRootRefused);
    return keepawake::guardctl::kExitFailed;
  }
  static const std::map<std::string_view, int (*)(const Line&)> kCommands = {
      {"status", keepawake::guardctl::Status},
      {"hold", keepawake::guardctl::Hold},
      {"extend", keepawake::guardctl::Extend},
      {"end", keepawake::guardctl::End},
      {"recover", keepawake::guardctl::Recover},
      {"apps", keepawake::guardctl::Apps},
      {"save-secret", keepawake::guardctl::SaveSecret},
      {"forget-secret", keepawake::guardctl::ForgetSecret},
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
