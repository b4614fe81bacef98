// One-shot and repeating timers whose handler runs on a serial queue.
#pragma once

#include <chrono>
#include <memory>

#include "platform/queue/queue.h"

namespace platform {

class Timer {
 public:
  using Duration = std::chrono::nanoseconds;

  Timer(std::shared_ptr<Queue> queue, Task handler);
  // Stops the timer. Destroyed off its queue, a handler already running
  // there finishes; destroy it on the queue when the handler uses what goes
  // with the timer. Cancelling throws only when the event loop itself is
  // broken, and then ending the process is what should happen.
  ~Timer();  // NOLINT(bugprone-exception-escape)
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires once `delay` from now and then, with a non-zero interval, every
  // interval after the previous due time (missed periods are skipped, not
  // bunched). Starting a running timer replaces its schedule.
  void Start(Duration delay, Duration interval = Duration::zero());
  // After Stop returns the handler is not started again; called on the
  // timer's queue (the handler included) it is therefore final.
  void Stop();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
