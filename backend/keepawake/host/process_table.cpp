#include "keepawake/host/process_table.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/procfs.h"
#include "keepawake/host/app_identity.h"
#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/native_text.h"

namespace keepawake::native {

namespace {

constexpr std::size_t kMaxEnviron = 256 * 1024;

struct Row {
  base::ProcStatus status;
  std::uint64_t start = 0;
  std::string executable;
  std::string cgroup;     // cgroup path of its unit
  std::string unit_app;   // application id its unit carries
  std::string desktop;    // desktop file a launcher named for exactly this process
};

std::string LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<Row> ReadRow(int pid, std::uint64_t boot) {
  auto dir = base::ProcDir::Open(pid);
  if (!dir.ok()) return std::nullopt;
  auto st = dir->Status();
  // Ended or unreadable processes, and threads, are left out.
  if (!st.ok() || st->Ended() || st->tgid != pid) return std::nullopt;
  Row row;
  row.status = std::move(*st);
  row.start = base::ProcessStartMicros(boot, row.status.start_ticks);
  if (row.status.KernelThread()) return row;
  if (auto exe = dir->ExePath(); exe.ok() && IsUtf8(*exe)) row.executable = std::move(*exe);
  if (auto cg = dir->Read("cgroup", 64 * 1024); cg.ok()) {
    row.cgroup = CgroupPath(*cg);
    row.unit_app = AppIdOfUnit(LastElement(row.cgroup));
  }
  if (row.unit_app.empty()) {
    if (auto env = dir->Read("environ", kMaxEnviron); env.ok())
      row.desktop = LaunchedDesktopFile(*env, pid);
  }
  return row;
}

std::string AppIdOf(const Row& row, const std::map<int, Row>& rows, const AppDirectories& apps) {
  if (!row.unit_app.empty()) {
    // Only the process that the launcher put into the unit is the application;
    // its children share the unit.
    auto parent = rows.find(row.status.ppid);
    if (parent == rows.end() || parent->second.cgroup != row.cgroup) return row.unit_app;
    return "";
  }
  if (!row.desktop.empty() && apps.Find(row.desktop))
    return row.desktop.substr(0, row.desktop.size() - 8);  // without ".desktop"
  return "";
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

char* ProcessesJson(const TableOptions& options) {
  auto ids = base::ListProcessIds();
  if (!ids.ok() || ids->size() > options.limit) return nullptr;
  auto boot = base::BootTimeSeconds();
  if (!boot.ok()) return nullptr;
  const AppDirectories apps(options.app_dirs);
  const std::set<std::string> protected_ids = apps.WebHandlers();

  std::vector<int> order;
  std::map<int, Row> rows;
  for (int pid : *ids) {
    if (pid < 2) continue;
    if (auto row = ReadRow(pid, *boot)) {
      order.push_back(pid);
      rows.emplace(pid, std::move(*row));
    }
  }

  nlohmann::json table = nlohmann::json::array();
  for (int pid : order) {
    const Row& row = rows.at(pid);
    std::string bundle = AppIdOf(row, rows, apps);
    std::string name;
    if (!bundle.empty())
      if (auto entry = apps.Find(bundle + ".desktop")) name = entry->name;
    if (name.empty() && IsUtf8(row.status.comm)) name = row.status.comm;
    table.push_back({
        {"pid", pid},
        {"parent", row.status.ppid},
        {"uid", row.status.euid},
        {"start", row.start},
        {"bundle", bundle},
        {"name", name},
        {"executable", row.executable},
        {"protected", !bundle.empty() && protected_ids.count(Lower(bundle)) > 0},
        {"stopped", row.status.Stopped()},
    });
  }
  return quorGuardJSONString(table);
}

}  // namespace keepawake::native

extern "C" char* quorGuardProcessesJSON(void) {
  using namespace keepawake::native;
  try {
    return ProcessesJson({SystemAppDirs(), 4096});
  } catch (const std::exception&) {
    return nullptr;  // out of memory: nothing may cross the C boundary
  }
}
