#include "platform/queue/semaphore.h"

namespace platform {

void Semaphore::Signal() {
  // Notified under the lock: a waiter that returns may destroy the semaphore
  // at once, and must not find us still touching it.
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::WaitFor(std::chrono::nanoseconds timeout) {
  // steady_clock: a wall clock that is set must not stretch or cut the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace platform
