// Whether the machine can reach the network: the first reading and every
// change, delivered on a serial queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/queue/queue.h"

namespace pathmonitor {

// The values match the system's own path statuses; only kSatisfied means
// that the network is usable.
enum class Status : int { kInvalid = 0, kSatisfied = 1, kUnsatisfied = 2, kSatisfiable = 3 };

class Monitor {
 public:
  // Cancels.
  virtual ~Monitor() = default;
  // Delivers the current status at once and then each change, on `queue`.
  virtual void Start(std::shared_ptr<platform::Queue> queue,
                     std::function<void(Status)> handler) = 0;
  // Nothing is delivered after Cancel returns on the monitor's queue.
  virtual void Cancel() = 0;
};

// Satisfied while the machine has a default route (IPv4 or IPv6), read from
// `<proc_net>/route` and `<proc_net>/ipv6_route` every `interval`.
struct RouteOptions {
  std::string proc_net = "/proc/net";
  std::chrono::milliseconds interval{1000};
};
std::unique_ptr<Monitor> RouteMonitor(RouteOptions options = {});

// Whether the texts of those two files show a usable default route: one that
// is up, not a reject route and not on the loopback interface.
bool HasDefaultRoute(std::string_view ipv4_routes, std::string_view ipv6_routes);

}  // namespace pathmonitor
