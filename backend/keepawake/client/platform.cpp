// The bridge's platform on this machine.
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "keepawake/host/app_identity.h"
#include "keepawake/client/bridge.h"
#include "keepawake/host/eligibility.h"
#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"

namespace keepawake::native {

namespace {

// The user's applications: processes of this user that an application
// launcher started (the process table's application ids), in the table's
// order, once per application.
class ProcessWorkspace final : public apps::Workspace {
 public:
  std::vector<apps::RunningApplication> RunningApplications() override {
    std::vector<apps::RunningApplication> out;
    char* text = quorGuardProcessesJSON();
    if (!text) return out;
    Json table = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::free(text);
    if (!table.is_array()) return out;
    const AppDirectories dirs(SystemAppDirs());
    const std::uint32_t uid = ::getuid();
    std::set<std::string> seen;
    for (const Json& row : table) {
      if (!row.is_object() || row.value("uid", std::uint64_t{0}) != uid) continue;
      std::string bundle = row.value("bundle", std::string());
      if (bundle.empty() || !seen.insert(bundle).second) continue;
      apps::RunningApplication app;
      app.bundle = std::move(bundle);
      if (auto entry = dirs.Find(app.bundle + ".desktop")) app.name = entry->name;
      out.push_back(std::move(app));
    }
    return out;
  }

  base::Error OpenURL(std::string_view url) override { return apps::OpenWithOpener(url); }
};

}  // namespace

ClientPlatform DefaultClientPlatform() {
  ClientPlatform p;
  p.service_dir = std::string(settings::ServiceDir());
  p.services = registration::PublishedService(p.service_dir, std::string(kServiceName));
  p.keychain = std::make_shared<keychain::KernelKeychain>();
  p.new_wifi_client = [] { return wifi::DefaultClient(); };
  p.new_location_manager = [] { return location::DefaultManager(); };
  p.new_path_monitor = [] { return pathmonitor::RouteMonitor(); };
  p.workspace = std::make_shared<ProcessWorkspace>();
  p.activities = activity::DefaultActivities();
  p.timers = QueueTimers();
  p.main_queue = platform::Queue::Main();
  p.signing_team = [] { return OwnSigningTeam(kClientIdentifier); };
  return p;
}

}  // namespace keepawake::native
