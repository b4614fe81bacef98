// The process table that the engine chooses applications to pause from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace keepawake::native {

struct TableOptions {
  std::vector<std::string> app_dirs;  // where desktop entries are looked up
  std::size_t limit = 4096;           // more processes than this: no table
};

// The table as a malloc'ed JSON array, or null (see quorGuardProcessesJSON).
char* ProcessesJson(const TableOptions& options);

}  // namespace keepawake::native
