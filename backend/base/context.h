// A cancellation and deadline scope for operations that wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/mutex.h"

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
  bool Done() const { return !Err().Ok(); }
  // Blocks until `d` passed (true) or the context ended (false).
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::optional<SteadyTime> deadline_;  // set before the context is shared
  bool canceled_ GUARDED_BY(mu_) = false;
};

}  // namespace base
