// A mutex whose lock rules clang checks (see base/thread_annotations.h), its
// scoped guard, and a condition variable that waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Stops the process unless the calling thread holds the mutex; tells the
  // analysis that it does from here on.
  void AssertHeld() const ASSERT_CAPABILITY(this);

 private:
  friend class CondVar;
  std::mutex mu_;
  // The holder, for AssertHeld only; no thread's id while unlocked.
  std::atomic<std::thread::id> owner_{};
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release the mutex while blocked and hold it again on return. There is
// no predicate form: the analysis does not look into lambdas, so callers loop
// (`while (!ready_) cv_.Wait(mu_);`) where it can check each access.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu);
  // False when `deadline` passed before a notification (spurious wake-ups
  // return true: the caller tests its condition again).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu);
  bool WaitFor(Mutex& mu, std::chrono::nanoseconds timeout) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
