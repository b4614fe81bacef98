// Permission to use the machine's location (which joining a Wi-Fi network by
// name needs on some systems).
#pragma once

#include <functional>
#include <memory>

namespace location {

// The values match the system's own authorisation codes.
enum class Authorization : int {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorizedAlways = 3,
  kAuthorizedWhenInUse = 4,
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Authorization Status() = 0;
  // Asks the user for permission while the application is in use.
  virtual void RequestWhenInUse() = 0;
  // Called whenever the authorisation changes.
  virtual void SetDelegate(std::function<void()> did_change) = 0;
};

// Linux has no location permission: always authorised, nothing to ask.
std::shared_ptr<Manager> DefaultManager();

}  // namespace location
