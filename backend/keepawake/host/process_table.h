// The process table that the engine chooses applications to pause from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/protocol/records.h"

namespace keepawake::host {

struct TableOptions {
  std::vector<std::string> app_dirs;  // where desktop entries are looked up
  std::size_t limit = 4096;           // more processes than this: no table
};

// The table's rows in the order the system lists the processes, or nothing
// when the process list cannot be taken or is over the limit.
std::optional<std::vector<Process>> ReadProcessTable(const TableOptions& options);
// The same rows as a JSON array, or none (see CurrentProcessesJson).
std::optional<std::string> ProcessesJson(const TableOptions& options);

}  // namespace keepawake::host
