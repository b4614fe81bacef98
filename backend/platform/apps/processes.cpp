#include "platform/apps/processes.h"

#include <unistd.h>

#include <map>
#include <set>

#include "base/utf8.h"

namespace apps {

namespace {

constexpr std::size_t kMaxEnviron = 256 * 1024;
// The daemon's table limit: a machine with more processes lists none.
constexpr std::size_t kWorkspaceLimit = 4096;

struct Row {
  base::ProcStatus status;
  std::uint64_t start = 0;
  std::string executable;
  std::string cgroup;    // cgroup path of its unit
  std::string unit_app;  // application id its unit carries
  std::string desktop;   // desktop file a launcher named for exactly this process
};

std::string LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<Row> ReadRow(int pid, std::uint64_t boot) {
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return std::nullopt;
  auto st = dir->Status();
  // Ended or unreadable processes, and threads, are left out.
  if (!st.Ok() || st->Ended() || st->tgid != pid) return std::nullopt;
  Row row;
  row.status = std::move(*st);
  row.start = base::ProcessStartMicros(boot, row.status.start_ticks);
  if (row.status.KernelThread()) return row;
  if (auto exe = dir->ExePath(); exe.Ok() && base::IsValidUtf8(*exe))
    row.executable = std::move(*exe);
  if (auto cg = dir->Read("cgroup", 64 * 1024); cg.Ok()) {
    row.cgroup = CgroupPath(*cg);
    row.unit_app = AppIdOfUnit(LastElement(row.cgroup));
  }
  if (row.unit_app.empty()) {
    if (auto env = dir->Read("environ", kMaxEnviron); env.Ok())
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

class ProcessWorkspace final : public Workspace {
 public:
  std::vector<RunningApplication> RunningApplications() override {
    return RunningApplicationsOf(::getuid(), AppDirectories(SystemAppDirs()), kWorkspaceLimit);
  }
  base::Error OpenURL(std::string_view url) override { return OpenWithOpener(url); }
};

}  // namespace

std::optional<std::vector<ProcessEntry>> ReadProcesses(const AppDirectories& dirs,
                                                       std::size_t limit) {
  auto ids = base::ListProcessIds();
  if (!ids.Ok() || ids->size() > limit) return std::nullopt;
  auto boot = base::BootTimeSeconds();
  if (!boot.Ok()) return std::nullopt;

  std::vector<int> order;
  std::map<int, Row> rows;
  for (int pid : *ids) {
    if (pid < 2) continue;
    if (auto row = ReadRow(pid, *boot)) {
      order.push_back(pid);
      rows.emplace(pid, std::move(*row));
    }
  }

  std::vector<ProcessEntry> out;
  out.reserve(order.size());
  for (int pid : order) {
    Row& row = rows.at(pid);
    ProcessEntry entry;
    entry.pid = pid;
    entry.bundle = AppIdOf(row, rows, dirs);
    entry.start = row.start;
    entry.executable = row.executable;
    entry.status = row.status;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<RunningApplication> RunningApplicationsOf(std::uint32_t uid, const AppDirectories& dirs,
                                                      std::size_t limit) {
  std::vector<RunningApplication> out;
  auto table = ReadProcesses(dirs, limit);
  if (!table) return out;
  std::set<std::string> seen;
  for (ProcessEntry& entry : *table) {
    if (entry.status.euid != uid) continue;
    if (entry.bundle.empty() || !seen.insert(entry.bundle).second) continue;
    RunningApplication app;
    app.bundle = std::move(entry.bundle);
    if (auto desktop = dirs.Find(app.bundle + ".desktop")) app.name = desktop->name;
    out.push_back(std::move(app));
  }
  return out;
}

std::shared_ptr<Workspace> DefaultWorkspace() { return std::make_shared<ProcessWorkspace>(); }

}  // namespace apps
