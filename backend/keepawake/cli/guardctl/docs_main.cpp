// guardctl-docs DIR: writes the manual page and the shell completions from
// the command table into DIR (the source directory, when the table changed).
#include <cstdio>
#include <fstream>
#include <string>

#include "keepawake/cli/guardctl/docs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: guardctl-docs DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::pair<const char*, std::string> files[] = {
      {"guardctl.1", keepawake::guardctl::ManPage()},
      {"guardctl.bash", keepawake::guardctl::BashCompletion()},
      {"_guardctl", keepawake::guardctl::ZshCompletion()},
  };
  for (const auto& [name, text] : files) {
    std::ofstream out(dir + "/" + name, std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "guardctl-docs: cannot write %s/%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
