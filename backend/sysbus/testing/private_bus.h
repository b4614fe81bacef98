// Test support: a D-Bus message bus of the test's own (dbus-daemon with a
// configuration written for it), and fake services on it
// (fake_service.cpp), so that no test reaches the machine's system bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/child_process.h"

namespace sysbus::testing {

// An inhibitor as the fake logind lists it.
struct ListedInhibitor {
  std::string what, who, why, mode;
  std::uint32_t uid = 0, pid = 0;
};

class PrivateBus {
 public:
  // A bus listening on the Unix socket `socket`, or on "bus" in a directory
  // of its own when none is given. Throws when it does not come up.
  explicit PrivateBus(std::string socket = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& Socket() const { return socket_; }

  // Starts the fake service `args` (see fake_service.cpp) on this bus and
  // returns once it owns its name.
  base::testing::ChildProcess Serve(const std::vector<std::string>& args) const;
  // The fake logind's inhibitors whose descriptor some process still holds.
  std::vector<ListedInhibitor> Inhibitors() const;

 private:
  std::string dir_;     // the configuration, and the socket unless given
  std::string socket_;  // removed when the bus goes
  std::string address_;
  base::testing::ChildProcess daemon_;
};

}  // namespace sysbus::testing
