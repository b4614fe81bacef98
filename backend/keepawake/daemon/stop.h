// The daemon's orderly stop. SIGTERM (the service manager's stop, shutdown)
// and SIGINT end a held lease as its owner's end would, tell the owner's
// connections so (a last status push: phase off, reason daemon-stopped),
// then the process exits 0 with one line on standard error; a second signal
// meanwhile exits at once, and the journal brings the lease back for
// recovery at the next start, as after a crash.
#pragma once

#include <atomic>

#include "keepawake/daemon/engine_side.h"
#include "keepawake/engine/engine.h"

namespace keepawake::daemon {

// What the signal thread stops: nothing at first, then the daemon's engine.
class StopTarget {
 public:
  // The engine whose lease a stop ends, and the push that tells its owner
  // (null: nobody is told). Both live until the process exits.
  void Arm(engine::Engine* engine, StatusPush* push) {
    push_.store(push);
    engine_.store(engine);
  }
  engine::Engine* Engine() const { return engine_.load(); }
  StatusPush* Push() const { return push_.load(); }

 private:
  std::atomic<engine::Engine*> engine_{nullptr};
  std::atomic<StatusPush*> push_{nullptr};
};

// Blocks SIGTERM and SIGINT in this thread and every thread it starts later,
// and waits for them on a thread of its own. Call it before any other thread
// exists. A signal before the target is armed finds no lease and exits at
// once. The target lives until the process exits.
StopTarget& HandleStopSignals();

}  // namespace keepawake::daemon
