#include "platform/queue/timer.h"

#include <cstdint>

#include <asio/steady_timer.hpp>

#include "base/mutex.h"
#include "platform/queue/loop.h"

namespace platform {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  using Clock = std::chrono::steady_clock;

  State(std::shared_ptr<Queue> q, Task h)
      : queue(std::move(q)), handler(std::move(h)), timer(queue->Loop()->Context()) {}

  // Waits for `due` under the current generation.
  void ArmLocked() REQUIRES(mu) {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), gen = generation](const std::error_code& ec) {
      if (ec) return;  // cancelled or rescheduled
      // On the queue's loop already: an idle queue fires here, with no
      // second trip through the loop.
      self->queue->RunOrAsync([self, gen] { self->Fire(gen); });
    });
  }

  // On the queue. A generation that changed since arming means the timer was
  // stopped or restarted in between: that firing is stale.
  void Fire(std::uint64_t gen) {
    {
      base::MutexLock lock(mu);
      if (!running || gen != generation) return;
      if (interval == Duration::zero()) running = false;
    }
    handler();
    base::MutexLock lock(mu);
    if (!running || gen != generation || interval == Duration::zero()) return;
    due += interval;
    auto now = Clock::now();
    if (due <= now) due = now + interval;
    ArmLocked();
  }

  const std::shared_ptr<Queue> queue;
  const Task handler;
  base::Mutex mu;
  asio::steady_timer timer GUARDED_BY(mu);
  std::uint64_t generation GUARDED_BY(mu) = 0;
  bool running GUARDED_BY(mu) = false;
  Duration interval GUARDED_BY(mu){};
  Clock::time_point due GUARDED_BY(mu);
};

Timer::Timer(std::shared_ptr<Queue> queue, Task handler)
    : state_(std::make_shared<State>(std::move(queue), std::move(handler))) {}

Timer::~Timer() { Stop(); }  // NOLINT(bugprone-exception-escape): see the header

void Timer::Start(Duration delay, Duration interval) {
  base::MutexLock lock(state_->mu);
  ++state_->generation;
  state_->running = true;
  state_->interval = interval < Duration::zero() ? Duration::zero() : interval;
  state_->due = State::Clock::now() + delay;
  state_->ArmLocked();
}

void Timer::Stop() {
  base::MutexLock lock(state_->mu);
  ++state_->generation;
  state_->running = false;
  state_->timer.cancel();
}

bool Timer::Running() const {
  base::MutexLock lock(state_->mu);
  return state_->running;
}

}  // namespace platform
