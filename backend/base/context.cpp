#include "base/context.h"

namespace base {

const Error& ErrCanceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithTimeout(std::chrono::nanoseconds timeout) {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

std::shared_ptr<Context> Context::WithDeadline(SteadyTime deadline) {
  auto ctx = std::make_shared<Context>();
  ctx->deadline_ = deadline;
  return ctx;
}

void Context::Cancel() {
  {
    MutexLock lock(mu_);
    canceled_ = true;
  }
  cv_.NotifyAll();
}

Error Context::Err() const {
  MutexLock lock(mu_);
  if (canceled_) return ErrCanceled();
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return {};
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  bool limited = deadline_ && *deadline_ < until;
  auto wake = limited ? *deadline_ : until;
  while (!canceled_ && cv_.WaitUntil(mu_, wake)) {
  }
  if (canceled_) return false;
  return !(limited && std::chrono::steady_clock::now() >= *deadline_);
}

}  // namespace base
