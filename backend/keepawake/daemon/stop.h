// The daemon's orderly stop. SIGTERM (the service manager's stop, shutdown)
// and SIGINT end a held lease as its owner's end would, then the process
// exits 0 with one line on standard error; a second signal meanwhile exits
// at once, and the journal brings the lease back for recovery at the next
// start, as after a crash.
#pragma once

#include <atomic>

#include "keepawake/engine/engine.h"

namespace guardcmd {

// What the signal thread stops: nothing at first, then the daemon's engine.
class StopTarget {
 public:
  // The engine whose lease a stop ends (it lives until the process exits).
  void Arm(keepawake::Engine* engine) { engine_.store(engine); }
  keepawake::Engine* engine() const { return engine_.load(); }

 private:
  std::atomic<keepawake::Engine*> engine_{nullptr};
};

// Blocks SIGTERM and SIGINT in this thread and every thread it starts later,
// and waits for them on a thread of its own. Call it before any other thread
// exists. A signal before the target is armed finds no lease and exits at
// once. The target lives until the process exits.
StopTarget& HandleStopSignals();

}  // namespace guardcmd
