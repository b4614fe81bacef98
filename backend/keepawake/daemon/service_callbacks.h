// The boundary with the native service beside the request path: ServeDaemon
// installs the engine and hands the process to the service, which reaches
// the engine through quorGuardTick, quorGuardDisconnect, quorGuardLidEvent
// and quorGuardAppVersion (declared in keepawake/host/guard_native.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "keepawake/engine/engine.h"

namespace keepawake {

// daemonVersion: the daemon's version text.
std::string_view daemonVersion();

// Installs `engine` as daemonEngine (for the life of the process) and runs the
// native service. Always returns an error: "daemon-already-running" when an
// engine was installed before, else "daemon-stopped" once serving ended.
base::Error ServeDaemon(std::unique_ptr<Engine> engine);

// A one-slot queue of lid readings (closed, open, or unknown), filled by
// quorGuardLidEvent for the handle it was given.
class LidReadings {
 public:
  LidReadings();
  ~LidReadings();
  LidReadings(const LidReadings&) = delete;
  LidReadings& operator=(const LidReadings&) = delete;

  // The value to pass to quorGuardWatchLid.
  std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }
  // Replaces a reading still waiting; never waits for the reader.
  void Put(std::optional<bool> reading);
  // Takes the waiting reading out; nothing when none waits.
  std::optional<std::optional<bool>> Take();

 private:
  std::mutex mu_;
  std::optional<std::optional<bool>> slot_;  // guarded by mu_
};

}  // namespace keepawake
