#include "platform/queue/semaphore.h"

namespace platform {

void Semaphore::Signal() {
  // Notified under the lock: a waiter that returns may destroy the semaphore
  // at once, and must not find us still touching it.
  base::MutexLock lock(mu_);
  ++count_;
  cv_.NotifyOne();
}

void Semaphore::Wait() {
  base::MutexLock lock(mu_);
  while (count_ <= 0) cv_.Wait(mu_);
  --count_;
}

bool Semaphore::WaitFor(std::chrono::nanoseconds timeout) {
  // steady_clock: a wall clock that is set must not stretch or cut the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (count_ <= 0) {
    if (!cv_.WaitUntil(mu_, deadline) && count_ <= 0) return false;
  }
  --count_;
  return true;
}

}  // namespace platform
