// The engine's two views of the outside: the machine (Host) and its
// persistence (Journal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "keepawake/engine/types.h"

namespace keepawake::engine {

class Host {
 public:
  virtual ~Host() = default;

  // The current boot session's identifier; an error or "" means the boot
  // cannot be verified.
  virtual base::Result<std::string> BootID() = 0;
  // A process with the peer's PID exists with the same UID and start time.
  virtual bool PeerAlive(const Peer& peer) = 0;
  // A current reading (an implementation may serve a recent cached one).
  virtual base::Result<keepawake::Power> Power() = 0;
  // The process table. The engine may call this (and DockerIdle) while
  // another thread is in any other call of the host.
  virtual base::Result<std::vector<Process>> Processes() = 0;
  // Low-power mode on battery on (true) or off.
  virtual base::Error SetLowPower(bool on) = 0;
  // System sleep disabled machine-wide (true) or allowed again.
  virtual base::Error SetSleep(bool disabled) = 0;
  // Stop (true) or continue the process, after verifying it is still the
  // process described.
  virtual base::Error Signal(const Process& process, bool stop) = 0;

  // What a host may offer beyond those; each default is what a host without
  // it does.

  // Forgets a cached power reading so that the next Power reads afresh;
  // nothing is cached by default.
  virtual void InvalidatePower() {}
  // Whether no container runs for the peer's user; by default the host
  // cannot tell: "container-status-unverified".
  virtual base::Result<bool> DockerIdle(const Peer& /*peer*/) {
    return CodeError(code::kContainerStatusUnverified);
  }
  // Shows the system who keeps the machine awake while a lease holds sleep
  // off (on Linux a logind inhibitor): for `owner`'s lease until `deadline`
  // (seconds since the epoch), in place of what was shown before. It is an
  // addition, never a condition: a host that cannot show it logs why, and
  // the lease goes on as without it. By default nothing is shown.
  virtual void Inhibit(const Peer& /*owner*/, std::int64_t /*deadline*/) {}
  // Shown no longer.
  virtual void Uninhibit() {}
};

class Journal {
 public:
  virtual ~Journal() = default;
  // The persisted lease; none when nothing is persisted.
  virtual base::Result<std::optional<Lease>> Load() = 0;
  // Replaces the persisted state by the whole lease (none: no lease in
  // force). A published-but-unconfirmed failure means a restart may read
  // the new record; any other failure leaves the old one in place.
  virtual base::Error Save(const std::optional<Lease>& lease) = 0;
};

}  // namespace keepawake::engine
