// A client of a D-Bus message bus at a fixed address, over sd-bus: the
// system bus on a machine, a private bus in tests. The address is always the
// caller's (never the environment's), and every wait ends at the caller's
// deadline, so a bus that stops answering holds nobody for longer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sysbus/libsystemd.h"

namespace sysbus {

// Where a machine's system bus listens.
inline constexpr std::string_view kSystemBusSocket = "/run/dbus/system_bus_socket";

using Deadline = std::chrono::steady_clock::time_point;

struct BusClose {
  void operator()(sd_bus* bus) const { Loaded().sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { Loaded().sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The payload of an error reply: the D-Bus error's name.
struct BusError {
  std::string name;
};
// The D-Bus error name anywhere in `err`'s chain, or "".
std::string ErrorName(const base::Error& err);
// No bus listens at the address: no socket there, or nobody behind it.
bool BusAbsent(const base::Error& err);

// The address of a bus listening on the Unix socket `path`.
std::string SocketAddress(std::string_view path);

// Connects to the bus at `address` as one of its clients (fds may be passed),
// loading libsystemd first. The connection finishes, and says hello, during
// the first Call.
base::Result<Bus> Connect(std::string_view address);

// A method call, for the caller to append its arguments to.
base::Result<Message> NewCall(sd_bus* bus, const char* destination, const char* path,
                              const char* interface, const char* member);
// Sends `call` and waits for its reply until `deadline`. An error reply is an
// error carrying BusError; a failure of the connection one carrying its errno.
base::Result<Message> Call(sd_bus* bus, sd_bus_message* call, Deadline deadline);

// The bus itself: whether `name` has an owner now (asking starts nothing).
base::Result<bool> NameHasOwner(sd_bus* bus, const char* name, Deadline deadline);

// Properties of a string, or an array of dictionaries, type.
struct Property {
  const char* destination;
  const char* path;
  const char* interface;
  const char* name;
};
base::Result<std::string> GetString(sd_bus* bus, const Property& p, Deadline deadline);
base::Error SetString(sd_bus* bus, const Property& p, std::string_view value, Deadline deadline);
// The string values that `key` has in the dictionaries of an "aa{sv}" property.
base::Result<std::vector<std::string>> GetDictStrings(sd_bus* bus, const Property& p,
                                                      std::string_view key, Deadline deadline);

// A failed step of sd-bus, from its negative errno.
base::Error Failure(int r, std::string_view what);

}  // namespace sysbus
