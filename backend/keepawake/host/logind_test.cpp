// The lease's logind inhibitor against a private bus with a fake logind.
#include "keepawake/host/logind.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keepawake/host/native_host.h"
#include "keepawake/protocol/process_identity.h"
#include "sysbus/sysbus.h"
#include "sysbus/testing/private_bus.h"

namespace keepawake::host {
namespace {

using sysbus::testing::PrivateBus;

// The zone is pinned to UTC so that the expected text does not depend on the machine:
// 1'700'000'000 is 22:13:20 UTC, and the seconds are dropped.
TEST(Logind, WhyNamesUserProgramAndLocalDeadline) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, because changing the environment may invalidate the pointer that
  // getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(InhibitWhy("alice", "guardctl", 1'700'000'000),
            "keeps this machine awake for the lease of alice from guardctl until Tue "
            "2023-11-14 22:13 UTC");
  // An unset TZ is removed again rather than set to empty, since the C library reads an empty TZ
  // as UTC and an unset one as the machine's own zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Logind, TakenRenewedAndReleased) {
  PrivateBus bus;
  auto logind = bus.Serve({"logind"});
  LogindInhibitor inhibitor(bus.Socket());
  ASSERT_TRUE(inhibitor.Take("first").Ok());
  std::vector<sysbus::testing::ListedInhibitor> held = bus.Inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].what, "sleep:handle-lid-switch");
  EXPECT_EQ(held[0].who, "guard");
  EXPECT_EQ(held[0].why, "first");
  EXPECT_EQ(held[0].mode, "block");
  // The request comes from this process itself, not from a helper child, so its own pid is what
  // gets listed.
  EXPECT_EQ(held[0].pid, static_cast<std::uint32_t>(::getpid()));

  // A new reason replaces the old inhibitor: never two, never none between.
  ASSERT_TRUE(inhibitor.Take("second").Ok());
  held = bus.Inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].why, "second");

  inhibitor.Release();
  EXPECT_FALSE(inhibitor.Held());
  // Asked of the bus as well as of Held(), so closing the descriptor must really end the inhibitor
  // on logind's side.
  EXPECT_TRUE(bus.Inhibitors().empty());
}

TEST(Logind, NotTakenWithoutBusOrLogindOrPermission) {
  LogindInhibitor no_bus("/nonexistent/guard/system_bus_socket");
  base::Error err = no_bus.Take("why");
  EXPECT_TRUE(sysbus::BusAbsent(err)) << err.Message();
  EXPECT_FALSE(no_bus.Held());

  PrivateBus bus;
  LogindInhibitor inhibitor(bus.Socket());
  err = inhibitor.Take("why");  // nobody owns logind's name
  EXPECT_EQ(sysbus::ErrorName(err), "org.freedesktop.DBus.Error.ServiceUnknown") << err.Message();
  EXPECT_FALSE(inhibitor.Held());

  // The same inhibitor object is used again after its first failure; now the name has an owner,
  // which refuses the request.
  auto logind = bus.Serve({"logind", "refuse"});
  err = inhibitor.Take("why");
  EXPECT_EQ(sysbus::ErrorName(err), "org.freedesktop.DBus.Error.AccessDenied") << err.Message();
  EXPECT_FALSE(inhibitor.Held());

  LogindInhibitor none("");  // no bus configured: nothing is asked
  // An empty socket counts as success, unlike a socket path that leads nowhere, so a host set up
  // without a bus has no failure to log.
  EXPECT_TRUE(none.Take("why").Ok());
  EXPECT_FALSE(none.Held());
}

// The host names the owner's user and program; without logind it logs one
// line and carries on.
TEST(Logind, HostNamesTheOwnerAndLogsWhenItGetsNone) {
  const base::Result<std::uint64_t> start = keepawake::ProcessStart(::getpid());
  ASSERT_TRUE(start.Ok()) << start.Error().Message();
  // The real start time is needed here: ProgramOf names the program only when pid, user and start
  // all match.
  const engine::Peer self{static_cast<std::uint32_t>(::geteuid()), ::getpid(), *start, true};
  PrivateBus bus;
  auto logind = bus.Serve({"logind"});
  std::vector<std::string> logged;
  NativeHostOptions o;
  o.system_bus = bus.Socket();
  o.log = [&](const std::string& line) { logged.push_back(line); };
  {
    NativeHost host(o);
    host.Inhibit(self, 1'700'000'000);
    std::vector<sysbus::testing::ListedInhibitor> held = bus.Inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].why, InhibitWhy(UserName(self.UID), "keepawake_logind_test", 1'700'000'000));
    host.Uninhibit();
    EXPECT_TRUE(bus.Inhibitors().empty());
    // Taken once more so that the host still holds an inhibitor when the scope ends and its
    // destructor has to let go of it.
    host.Inhibit(self, 1'700'000'000);
  }
  EXPECT_TRUE(bus.Inhibitors().empty());  // gone with the host, as with the process
  EXPECT_TRUE(logged.empty());

  o.system_bus = "/nonexistent/guard/system_bus_socket";
  NativeHost without(o);
  without.Inhibit(self, 1'700'000'000);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("logind gave no inhibitor for the lease of uid ", 0), 0u) << logged[0];
  // A start time off by one describes another process with the same pid, so the program's name is
  // withheld and the pid is told instead.
  EXPECT_EQ(ProgramOf(engine::Peer{self.UID, self.PID, self.Start + 1, true}),
            "process " + std::to_string(self.PID));
}

}  // namespace
}  // namespace keepawake::host
