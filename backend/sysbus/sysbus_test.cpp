/*
 * Exercises the bus client and the readiness notice against real sockets: a private bus daemon
 * with a fake service on it, a path where nothing exists, a listener that never answers, and a
 * datagram socket standing in for systemd's. Bus calls get deadlines from the steady clock, so a
 * stalled bus shows up as a failed check. The tests that make their own sockets put the process id
 * in the directory name, which keeps parallel runs apart.
 */
#include "sysbus/sysbus.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "sysbus/testing/private_bus.h"

namespace sysbus {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Taken afresh for each call, so time spent in earlier calls is not charged to later ones.
Deadline Soon() { return steady_clock::now() + std::chrono::seconds(10); }

// The fake service derives its object path from its bus name by turning dots into slashes, so path
// and interface here have to match destination.
constexpr Property kActive{"org.freedesktop.UPower.PowerProfiles",
                           "/org/freedesktop/UPower/PowerProfiles",
                           "org.freedesktop.UPower.PowerProfiles", "ActiveProfile"};

TEST(SysBus, OwnersAndPropertiesOnAPrivateBus) {
  testing::PrivateBus bus;
  base::Result<Bus> conn = Connect(bus.Address());
  ASSERT_TRUE(conn.Ok()) << conn.Error().Message();
  base::Result<bool> owned = NameHasOwner(conn->get(), kActive.destination, Soon());
  ASSERT_TRUE(owned.Ok()) << owned.Error().Message();
  EXPECT_FALSE(*owned);

  // Serve returns only after the service has printed "ready", which follows its taking the name,
  // so the next query needs no polling.
  auto service = bus.Serve({"profiles", kActive.destination, "balanced"});
  owned = NameHasOwner(conn->get(), kActive.destination, Soon());
  ASSERT_TRUE(owned.Ok()) << owned.Error().Message();
  EXPECT_TRUE(*owned);
  base::Result<std::string> active = GetString(conn->get(), kActive, Soon());
  ASSERT_TRUE(active.Ok()) << active.Error().Message();
  EXPECT_EQ(*active, "balanced");
  ASSERT_TRUE(SetString(conn->get(), kActive, "power-saver", Soon()).Ok());
  active = GetString(conn->get(), kActive, Soon());
  ASSERT_TRUE(active.Ok()) << active.Error().Message();
  EXPECT_EQ(*active, "power-saver");

  // Same object, other property: its type is aa{sv}, which also makes it the non-string for the
  // last check.
  Property offered = kActive;
  offered.name = "Profiles";
  base::Result<std::vector<std::string>> names =
      GetDictStrings(conn->get(), offered, "Profile", Soon());
  ASSERT_TRUE(names.Ok()) << names.Error().Message();
  EXPECT_THAT(*names, ::testing::ElementsAre("power-saver", "balanced", "performance"));

  // An error reply names the D-Bus error; a string read of a non-string fails.
  base::Error refused = SetString(conn->get(), kActive, "turbo", Soon());
  EXPECT_EQ(ErrorName(refused), "org.freedesktop.DBus.Error.InvalidArgs") << refused.Message();
  EXPECT_FALSE(GetString(conn->get(), offered, Soon()).Ok());
}

TEST(SysBus, NoBusAtTheAddressIsAbsent) {
  base::Result<Bus> conn = Connect(SocketAddress("/nonexistent/guard/bus"));
  ASSERT_FALSE(conn.Ok());
  EXPECT_TRUE(BusAbsent(conn.Error())) << conn.Error().Message();
}

// A socket that takes connections but never speaks: the call ends at its
// deadline instead of waiting for the bus.
TEST(SysBus, ASilentBusEndsAtTheDeadline) {
  const std::string dir = ::testing::TempDir() + "/sysbus-silent-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bus";
  std::filesystem::remove(path);
  // Nothing accepts on this socket. The kernel completes the connection through the listen
  // backlog, so Connect succeeds and the stall comes in the first call.
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the zeroed array holds keeps the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);

  base::Result<Bus> conn = Connect(SocketAddress(path));
  ASSERT_TRUE(conn.Ok()) << conn.Error().Message();
  base::Result<bool> owned =
      NameHasOwner(conn->get(), "org.example.Nobody", steady_clock::now() + milliseconds(200));
  ASSERT_FALSE(owned.Ok());
  EXPECT_EQ(base::ErrnoOf(owned.Error()), ETIMEDOUT) << owned.Error().Message();
  EXPECT_FALSE(BusAbsent(owned.Error()));
  std::filesystem::remove_all(dir);
}

// systemd's readiness notice goes to the socket that NOTIFY_SOCKET names, and
// nowhere without one.
TEST(SysBus, ReadinessIsToldOnlyWhereSystemdAsks) {
  const std::string dir = ::testing::TempDir() + "/sysbus-notify-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/notify";
  std::filesystem::remove(path);
  // Non-blocking, so the last recv returns -1 on an empty queue instead of hanging.
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[64] = {};

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyReady().Ok());
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // The result is checked only after the variable is unset, so a failing assertion cannot leave it
  // set for later tests.
  base::Error told = NotifyReady();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(told.Ok()) << told.Message();
  const ssize_t n = ::recv(sock.Get(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
  EXPECT_EQ(::recv(sock.Get(), buf, sizeof buf, 0), -1) << "one notice only";
  std::filesystem::remove_all(dir);
}

TEST(SysBus, AddressesEscapeTheirPath) {
  EXPECT_EQ(SocketAddress("/run/dbus/system_bus_socket"), "unix:path=/run/dbus/system_bus_socket");
  // Space, comma and equals sign are the bytes 0x20, 0x2c and 0x3d.
  EXPECT_EQ(SocketAddress("/tmp/a b,c=d"), "unix:path=/tmp/a%20b%2cc%3dd");
}

}  // namespace
}  // namespace sysbus
