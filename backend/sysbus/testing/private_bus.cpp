/*
 * Runs a dbus-daemon of its own for a test, and fake services on it. The constructor writes a
 * config file into a fresh temporary directory, starts the daemon and takes the bus address from
 * the line it prints; Serve and Inhibitors then use that address. Reading a child's first line of
 * output doubles as waiting for it to be up, and a start that fails becomes an exception carrying
 * the child's error output.
 */
#include "sysbus/testing/private_bus.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sysbus/sysbus.h"

namespace sysbus::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// Anyone may own any name and call anything: the bus is the test's alone.
std::string Config(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>custom</type>\n"
         "  <listen>" +
         SocketAddress(socket) +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus(std::string socket) {
  std::string tmpl = "/tmp/guard-bus-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  socket_ = socket.empty() ? dir_ + "/bus" : std::move(socket);
  std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
  // A socket file left by an earlier run would make the daemon's bind fail.
  std::filesystem::remove(socket_);
  const std::string config = dir_ + "/bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // the daemon starts.
  std::ofstream(config) << Config(socket_);
  base::testing::SpawnOptions opts;
  opts.capture_output = true;
  daemon_ = base::testing::ChildProcess::Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                                                "--config-file=" + config, "--print-address=1"},
                                               opts);
  auto printed =
      daemon_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!printed || printed->empty())
    throw std::runtime_error("dbus-daemon did not start: " + daemon_.Errors());
  address_ = *printed;
}

PrivateBus::~PrivateBus() {
  // The daemon goes first, so that it is not using the files being removed. The error_code
  // overloads report failure without throwing out of a destructor. The socket is removed
  // separately because a caller's path may lie outside dir_.
  daemon_.Kill();
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  std::filesystem::remove_all(dir_, ec);
}

base::testing::ChildProcess PrivateBus::Serve(const std::vector<std::string>& args) const {
  // Serve({"logind"}) runs the fake service with the bus address and "logind" as its arguments.
  std::vector<std::string> argv{SYSBUS_FAKE_SERVICE, address_};
  argv.insert(argv.end(), args.begin(), args.end());
  base::testing::SpawnOptions opts;
  opts.capture_output = true;
  auto service = base::testing::ChildProcess::Spawn(argv, opts);
  auto ready = service.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!ready || *ready != "ready")
    throw std::runtime_error("fake service did not start: " + service.Errors());
  return service;
}

std::vector<ListedInhibitor> PrivateBus::Inhibitors() const {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  auto conn = Connect(address_);
  if (!conn.Ok()) throw std::runtime_error(conn.Error().Message());
  auto call = NewCall(conn->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "ListInhibitors");
  if (!call.Ok()) throw std::runtime_error(call.Error().Message());
  auto reply = Call(conn->get(), call->get(), deadline);
  if (!reply.Ok()) throw std::runtime_error(reply.Error().Message());
  if (sd_bus_message_enter_container(reply->get(), 'a', "(ssssuu)") <= 0)
    throw std::runtime_error("ListInhibitors: not a(ssssuu)");
  std::vector<ListedInhibitor> out;
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  std::uint32_t uid = 0, pid = 0;
  // Each read takes one struct and returns 0 at the end of the array, which ends the loop. The
  // strings it yields point into reply.
  while (sd_bus_message_read(reply->get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
    out.push_back({what, who, why, mode, uid, pid});
  return out;
}

}  // namespace sysbus::testing
