#include "platform/queue/timer.h"

#include <cstdint>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "platform/queue/loop.h"

namespace platform {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  using Clock = std::chrono::steady_clock;

  State(std::shared_ptr<Queue> q, Task h)
      : queue(std::move(q)), handler(std::move(h)), timer(queue->loop()->context()) {}

  // Waits for `due` under the current generation; mu held.
  void ArmLocked() {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), gen = generation](const std::error_code& ec) {
      if (ec) return;  // cancelled or rescheduled
      self->queue->Async([self, gen] { self->Fire(gen); });
    });
  }

  // On the queue. A generation that changed since arming means the timer was
  // stopped or restarted in between: that firing is stale.
  void Fire(std::uint64_t gen) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!running || gen != generation) return;
      if (interval == Duration::zero()) running = false;
    }
    handler();
    std::lock_guard<std::mutex> lock(mu);
    if (!running || gen != generation || interval == Duration::zero()) return;
    due += interval;
    auto now = Clock::now();
    if (due <= now) due = now + interval;
    ArmLocked();
  }

  const std::shared_ptr<Queue> queue;
  const Task handler;
  std::mutex mu;
  asio::steady_timer timer;  // guarded by mu
  std::uint64_t generation = 0;
  bool running = false;
  Duration interval{};
  Clock::time_point due;
};

Timer::Timer(std::shared_ptr<Queue> queue, Task handler)
    : state_(std::make_shared<State>(std::move(queue), std::move(handler))) {}

Timer::~Timer() { Stop(); }

void Timer::Start(Duration delay, Duration interval) {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->generation;
  state_->running = true;
  state_->interval = interval < Duration::zero() ? Duration::zero() : interval;
  state_->due = State::Clock::now() + delay;
  state_->ArmLocked();
}

void Timer::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->generation;
  state_->running = false;
  state_->timer.cancel();
}

bool Timer::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace platform
