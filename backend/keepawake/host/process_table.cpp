#include "keepawake/host/process_table.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/ascii.h"
#include "keepawake/host/probes.h"
#include "keepawake/protocol/native_text.h"
#include "platform/apps/processes.h"

namespace keepawake::host {

std::optional<std::vector<Process>> ReadProcessTable(const TableOptions& options) {
  const apps::AppDirectories dirs(options.app_dirs);
  auto processes = apps::ReadProcesses(dirs, options.limit);
  if (!processes) return std::nullopt;
  const std::set<std::string> protected_ids = dirs.WebHandlers();

  std::vector<Process> table;
  table.reserve(processes->size());
  for (const apps::ProcessEntry& entry : *processes) {
    Process p;
    p.PID = entry.pid;
    p.Parent = entry.status.ppid;
    p.UID = entry.status.euid;
    p.Start = entry.start;
    p.Bundle = entry.bundle;
    if (!p.Bundle.empty())
      if (auto desktop = dirs.Find(p.Bundle + ".desktop")) p.Name = desktop->name;
    if (p.Name.empty() && IsUtf8(entry.status.comm)) p.Name = entry.status.comm;
    p.Executable = entry.executable;
    p.Protected = !p.Bundle.empty() && protected_ids.count(base::AsciiLower(p.Bundle)) > 0;
    p.Stopped = entry.status.Stopped();
    table.push_back(std::move(p));
  }
  return table;
}

std::optional<std::string> ProcessesJson(const TableOptions& options) {
  auto rows = ReadProcessTable(options);
  if (!rows) return std::nullopt;
  nlohmann::json table = nlohmann::json::array();
  for (const Process& p : *rows)
    table.push_back({
        {"pid", p.PID},
        {"parent", p.Parent},
        {"uid", p.UID},
        {"start", p.Start},
        {"bundle", p.Bundle},
        {"name", p.Name},
        {"executable", p.Executable},
        {"protected", p.Protected},
        {"stopped", p.Stopped},
    });
  return JSONText(table);
}

std::optional<std::string> CurrentProcessesJson() {
  try {
    return ProcessesJson({apps::SystemAppDirs(), 4096});
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: no table rather than an exception
  }
}

}  // namespace keepawake::host
