// The engine side of the daemon: the request entry and the callbacks through
// which the service reaches the Engine, the status push they make, and
// ServeDaemon, which hands the process to the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "keepawake/daemon/engine_side.h"
#include "keepawake/engine/engine.h"

namespace keepawake::daemon {

// daemonVersion: the daemon's version text.
std::string_view daemonVersion();

// A Reply record for a status and an error (none: ""), with its bytes.
EncodedReply EncodeReply(const Snapshot& status, const base::Error& err);

// Pushes the status to the peer's connections through `push`.
void notifyDaemonStatus(StatusPush& push, const engine::Peer& peer, const base::Error& err,
                        const Snapshot& status);

class EngineCallbacks final : public EngineSide {
 public:
  EngineCallbacks(engine::Engine& engine, StatusPush& push) : engine_(engine), push_(push) {}

  Answer quorGuardDispatch(std::string_view request, const engine::Peer& peer) override;
  // The push goes to the lease's owner, read before the tick, or to the
  // all-zero peer when there is no lease.
  void quorGuardTick() override;
  // Ends the lease when this connection started it (the error is not
  // reported), then ticks; the push identity is read after the end.
  void quorGuardDisconnect(const engine::Peer& peer, std::string_view session_id) override;
  // A new copy of daemonVersion.
  std::string quorGuardAppVersion() override;

 private:
  void TickAndPush();

  engine::Engine& engine_;
  StatusPush& push_;
};

// Builds the engine side over `engine` (both live until the process exits:
// callbacks may still arrive while it does) and runs `service`. Always
// returns an error: "daemon-already-running" when the process served
// before, else "daemon-stopped: <why serving ended>".
base::Error ServeDaemon(std::unique_ptr<engine::Engine> engine, Server& service);

// A one-slot queue of lid readings (closed, open, or unknown), filled by its
// sink or by quorGuardLidEvent for its handle.
class LidReadings {
 public:
  LidReadings();
  ~LidReadings();
  LidReadings(const LidReadings&) = delete;
  LidReadings& operator=(const LidReadings&) = delete;

  // Its key for quorGuardLidEvent.
  std::uintptr_t Handle() const { return reinterpret_cast<std::uintptr_t>(this); }
  // The sink to pass to quorGuardWatchLid: its readings reach this object
  // while it lives, and are dropped after.
  std::function<void(std::optional<bool>)> Sink() const;
  // Replaces a reading still waiting; never waits for the reader.
  void Put(std::optional<bool> reading);
  // Takes the waiting reading out; nothing when none waits.
  std::optional<std::optional<bool>> Take();

 private:
  base::Mutex mu_;
  std::optional<std::optional<bool>> slot_ GUARDED_BY(mu_);
};

// A lid reading for the LidReadings named by `handle`: 1 closed, 0 open,
// negative unknown. A handle that is not live is ignored.
void quorGuardLidEvent(std::uintptr_t handle, std::int32_t state);

}  // namespace keepawake::daemon
