// A counting semaphore with a timed wait.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace platform {

class Semaphore {
 public:
  explicit Semaphore(std::int64_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one and wakes one waiter.
  void Signal();
  // Takes one, waiting as long as it takes.
  void Wait();
  // Takes one if it comes within `timeout`; false when the time ran out.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::int64_t count_ GUARDED_BY(mu_);
};

}  // namespace platform
