// The bridge's platform on this machine.
#include "keepawake/client/bridge.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"
#include "platform/apps/processes.h"

namespace keepawake::client {

// Leaves keychain_wait as ClientPlatform initialises it.
ClientPlatform DefaultClientPlatform() {
  ClientPlatform p;
  p.service_dir = std::string(settings::ServiceDir());
  // Reads p.service_dir, so the line above has to come first.
  p.services = registration::PublishedService(p.service_dir, std::string(kServiceName));
  p.keychain = std::make_shared<keychain::KernelKeychain>();
  // This and the next two are factories: the bridge makes each object when it needs one, not when
  // the platform is assembled.
  p.new_wifi_client = [] { return wifi::DefaultClient(); };
  p.new_location_manager = [] { return location::DefaultManager(); };
  p.new_path_monitor = [] { return pathmonitor::RouteMonitor(); };
  p.workspace = apps::DefaultWorkspace();
  p.activities = activity::DefaultActivities();
  p.timers = QueueTimers();
  p.main_queue = platform::Queue::Main();
  p.signing_team = [] { return OwnSigningTeam(kClientIdentifier); };
  return p;
}

}  // namespace keepawake::client
