#include "keepawake/host/process_table.h"

#include <set>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/native_text.h"
#include "platform/apps/processes.h"

namespace keepawake::native {

char* ProcessesJson(const TableOptions& options) {
  const apps::AppDirectories dirs(options.app_dirs);
  auto processes = apps::ReadProcesses(dirs, options.limit);
  if (!processes) return nullptr;
  const std::set<std::string> protected_ids = dirs.WebHandlers();

  nlohmann::json table = nlohmann::json::array();
  for (const apps::ProcessEntry& p : *processes) {
    std::string name;
    if (!p.bundle.empty())
      if (auto entry = dirs.Find(p.bundle + ".desktop")) name = entry->name;
    if (name.empty() && IsUtf8(p.status.comm)) name = p.status.comm;
    table.push_back({
        {"pid", p.pid},
        {"parent", p.status.ppid},
        {"uid", p.status.euid},
        {"start", p.start},
        {"bundle", p.bundle},
        {"name", name},
        {"executable", p.executable},
        {"protected", !p.bundle.empty() && protected_ids.count(base::AsciiLower(p.bundle)) > 0},
        {"stopped", p.status.Stopped()},
    });
  }
  return quorGuardJSONString(table);
}

}  // namespace keepawake::native

extern "C" char* quorGuardProcessesJSON(void) {
  using namespace keepawake::native;
  try {
    return ProcessesJson({apps::SystemAppDirs(), 4096});
  } catch (const std::exception&) {
    return nullptr;  // out of memory: nothing may cross the C boundary
  }
}
