// The logind inhibitor that the daemon holds while a lease keeps sleep off:
// what `systemd-inhibit --list` and the desktop show as keeping the machine
// awake, and what stops logind from acting on the lid switch. It is an
// addition to the sleep drop-in, which stays the guarantee; taking it never
// decides a lease. The descriptor dies with the process, so a crash never
// leaves it behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace keepawake::host {

// What the inhibitor blocks, who holds it, and how.
inline constexpr std::string_view kInhibitWhat = "sleep:handle-lid-switch";
inline constexpr std::string_view kInhibitWho = "guard";
inline constexpr std::string_view kInhibitMode = "block";

// The inhibitor's reason, for people: whose lease, from which program, until
// when in the machine's local time.
std::string InhibitWhy(std::string_view user, std::string_view program, std::int64_t deadline);

class LogindInhibitor {
 public:
  // `bus_socket`: the system bus's socket; empty for none (nothing is taken).
  explicit LogindInhibitor(std::string bus_socket) : bus_socket_(std::move(bus_socket)) {}

  // Takes a block inhibitor for `why`, then lets go of the one held before;
  // when it fails the one held before stays. Bounded by a few seconds.
  base::Error Take(const std::string& why) EXCLUDES(mu_);
  // Lets go of the inhibitor held, if any.
  void Release() EXCLUDES(mu_);
  bool Held() EXCLUDES(mu_);

 private:
  const std::string bus_socket_;
  base::Mutex mu_;
  base::UniqueFd held_ GUARDED_BY(mu_);
};

}  // namespace keepawake::host
