// Registration of the daemon with the system's service manager. On Linux the
// daemon is installed and enabled by the system's own service manager; the
// client only looks whether the daemon published its service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace registration {

// The values match the service manager's own status codes.
enum class Status : int {
  kNotRegistered = 0,
  kEnabled = 1,
  kRequiresApproval = 2,
  kNotFound = 3,
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual registration::Status Status() = 0;
  // Registers the daemon; an error when that did not happen.
  virtual base::Error Register() = 0;
  // Shows the user where background services are approved.
  virtual base::Error OpenApprovalSettings() = 0;
};

// "the daemon is installed and enabled with the system's service manager"
const base::Error& ErrUseSystemManager();

// Enabled while the socket `<service_dir>/<name>` exists and, like its
// directory, belongs to root (no one else can have published it); not found
// otherwise. Register and OpenApprovalSettings take no privilege and report
// ErrUseSystemManager().
std::shared_ptr<ServiceManager> PublishedService(std::string service_dir, std::string name);

// The status read from the file system, as above.
Status PublishedStatus(std::string_view service_dir, std::string_view name);

}  // namespace registration
