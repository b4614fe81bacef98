#include "bindingsafe/held.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace bindingsafe {

Held::Held(Held&& other) noexcept : mu_(other.mu_), held_(std::exchange(other.held_, false)) {}

Held Hold(std::mutex& mu) {
  mu.lock();
  return Held(mu);
}

void Held::Unlock() {
  if (!held_) {
    constexpr std::string_view kMessage = "bindingsafe: Unlock of a Held lock that is not held\n";
    // Write straight to the descriptor: nothing else may run on this path.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kMessage.data(), kMessage.size());
    std::abort();
  }
  held_ = false;
  mu_->unlock();
}

void Held::Release() {
  if (held_) Unlock();
}

}  // namespace bindingsafe
