// A cancellation and deadline scope for operations that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

// Fixed errors of an ended context, recognised by identity.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Context> Background();
  static std::shared_ptr<Context> WithTimeout(std::chrono::nanoseconds timeout);
  static std::shared_ptr<Context> WithDeadline(SteadyTime deadline);

  void Cancel();
  // No error while the context lives; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Blocks until `d` passed (true) or the context ended (false).
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<SteadyTime> deadline_;
  bool canceled_ = false;
};

}  // namespace base
