// guardctl: keeps the computer awake for a timed task through the guard
// daemon. Everything goes through the client bridge.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "keepawake/cli/guardctl/cli.h"

int main(int argc, char** argv) {
  using namespace guardctl;
  Options opts;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      opts.json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    } else {
      std::fprintf(stderr, "guardctl: unknown option %s\n(see guardctl --help)\n", argv[i]);
      return kExitUsage;
    }
  }
  if (i >= argc) {
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
  }
  opts.command = argv[i];
  opts.args.assign(argv + i + 1, argv + argc);
  for (const std::string& a : opts.args) {
    if (a == "--") break;
    if (a == "--help") {
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    }
  }
  static const std::map<std::string, int (*)(const Options&)> commands = {
      {"status", Status},   {"hold", Hold},    {"extend", Extend},
      {"end", End},         {"recover", Recover}, {"apps", Apps},
      {"save-secret", SaveSecret},
  };
  auto it = commands.find(opts.command);
  if (it == commands.end()) {
    std::fprintf(stderr, "guardctl: unknown command %s\n(see guardctl --help)\n",
                 opts.command.c_str());
    return kExitUsage;
  }
  const int status = it->second(opts);
  // The bridge's threads may still be at work: leave without running static
  // destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
