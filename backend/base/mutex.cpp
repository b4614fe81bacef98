#include "base/mutex.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace base {

void Mutex::AssertHeld() const {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  constexpr std::string_view kMessage = "base::Mutex: AssertHeld without holding the mutex\n";
  // Straight to the descriptor: the process is in a state nothing should run in.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kMessage.data(), kMessage.size());
  std::abort();
}

void CondVar::Wait(Mutex& mu) {
  std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  cv_.wait(lock);
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lock.release();
}

bool CondVar::WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lock.release();
  return notified;
}

}  // namespace base
