/*
 * Holds a logind inhibitor lock for as long as a lease needs it. Take calls Inhibit over the bus
 * and stores the descriptor from the reply, Release closes it, and Held tells whether one is
 * stored; the mutex guards that descriptor alone, not the bus call.
 */
#include "keepawake/host/logind.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "sysbus/sysbus.h"

namespace keepawake::host {

namespace {

constexpr auto kInhibitLimit = std::chrono::seconds(3);

}  // namespace

std::string InhibitWhy(std::string_view user, std::string_view program, std::int64_t deadline) {
  return "keeps this machine awake for the lease of " + std::string(user) + " from " +
         std::string(program) + " until " + base::LocalMinute(deadline);
}

base::Error LogindInhibitor::Take(const std::string& why) {
  // With no socket configured, Take succeeds but holds nothing, so success does not imply Held().
  if (bus_socket_.empty()) return {};
  // A fixed point in time, set before connecting, so time spent on the connection counts against
  // the call's three seconds.
  const auto deadline = std::chrono::steady_clock::now() + kInhibitLimit;
  base::Result<sysbus::Bus> bus = sysbus::Connect(sysbus::SocketAddress(bus_socket_));
  if (!bus.Ok()) return bus.Error();
  base::Result<sysbus::Message> call =
      sysbus::NewCall(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager", "Inhibit");
  if (!call.Ok()) return call.Error();
  const std::string what(kInhibitWhat), who(kInhibitWho), mode(kInhibitMode);
  if (int r = sysbus::Loaded().sd_bus_message_append(call->get(), "ssss", what.c_str(), who.c_str(),
                                                     why.c_str(), mode.c_str());
      r < 0)
    return sysbus::Failure(r, "append to Inhibit");
  base::Result<sysbus::Message> reply = sysbus::Call(bus->get(), call->get(), deadline);
  if (!reply.Ok()) return reply.Error();
  int fd = -1;
  if (int r = sysbus::Loaded().sd_bus_message_read(reply->get(), "h", &fd); r < 0)
    return sysbus::Failure(r, "read the reply to Inhibit");
  // The reply owns its descriptor; ours lives until the claim ends.
  base::UniqueFd mine(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!mine.Valid()) return base::Errno(errno, "keep the inhibitor's descriptor");
  base::MutexLock lock(mu_);
  // On a repeated Take the new lock is already held when the old descriptor is replaced, so there
  // is no gap. A failed Take returns earlier and leaves the old one in place.
  held_ = std::move(mine);
  return {};
}

void LogindInhibitor::Release() {
  base::MutexLock lock(mu_);
  held_.Reset();
}

bool LogindInhibitor::Held() {
  base::MutexLock lock(mu_);
  return held_.Valid();
}

}  // namespace keepawake::host
