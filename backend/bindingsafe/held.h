// A held mutex that may be unlocked early and is released on every way out.
#pragma once

#include <mutex>

namespace bindingsafe {

class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }

  // Unlocks now; stops the process when the lock is no longer held, since
  // that is a double unlock in the caller.
  void Unlock();
  // Unlocks only if still held: the safety net after an early Unlock.
  void Release();
  bool IsHeld() const { return held_; }

 private:
  friend Held Hold(std::mutex& mu);
  explicit Held(std::mutex& mu) : mu_(&mu), held_(true) {}
  std::mutex* mu_;
  bool held_;
};

// Locks `mu` and remembers that it is held.
[[nodiscard]] Held Hold(std::mutex& mu);

}  // namespace bindingsafe
