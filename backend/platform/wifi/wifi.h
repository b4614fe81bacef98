// Wi-Fi: the default interface, the network it is on, scanning for a
// network name and joining a network with a password.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wifi {

struct Network {
  std::string ssid;
  std::string bssid;  // "" when unknown
  bool operator==(const Network&) const = default;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual const std::string& Name() const = 0;
  // The network the interface is on now; nothing when none.
  virtual std::optional<std::string> CurrentSSID() = 0;
  // Networks in range whose name is exactly `ssid`.
  virtual base::Result<std::vector<Network>> Scan(std::string_view ssid) = 0;
  // Joins `network`. The password never appears in an argument list, a log
  // or a file.
  virtual base::Error Associate(const Network& network, std::string_view password) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The default Wi-Fi interface; nothing when the machine has none.
  virtual std::shared_ptr<Interface> DefaultInterface() = 0;
};

// A client that finds no interface.
std::shared_ptr<Client> NoWifi();

// NetworkManager's command-line tool, run with a time limit per step; the
// password goes to it on standard input (an anonymous memory file), never
// on its command line.
struct NmcliOptions {
  std::string path = "/usr/bin/nmcli";
  std::chrono::seconds query_limit{10};
  std::chrono::seconds scan_limit{30};
  std::chrono::seconds connect_limit{45};
};
std::shared_ptr<Client> Nmcli(NmcliOptions options = {});

// Nmcli() when its tool is an executable file, else NoWifi().
std::shared_ptr<Client> DefaultClient();

// Splits one line of the tool's terse output into its fields ("\:" and "\\"
// are escapes of ':' and '\').
std::vector<std::string> SplitTerse(std::string_view line);

}  // namespace wifi
