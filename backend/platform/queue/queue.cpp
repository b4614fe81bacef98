#include "platform/queue/queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/queue/loop.h"
#include "platform/queue/semaphore.h"

namespace platform {

namespace {

// Tasks a pool queue runs before it lets other queues have the thread.
constexpr int kDrainBatch = 32;
constexpr int kPoolThreads = 4;

// The queues whose tasks the calling thread is running, innermost last.
thread_local std::vector<const Queue*> t_running;

class Running {
 public:
  explicit Running(const Queue* q) { t_running.push_back(q); }
  ~Running() { t_running.pop_back(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// Process-wide loops; deliberately never destroyed, since tasks may still be
// queued on them while the process exits.
const std::shared_ptr<Loop>& PoolLoop() {
  static auto* loop = new std::shared_ptr<Loop>(Loop::Start("queue-pool", kPoolThreads));
  return *loop;
}

const std::shared_ptr<Loop>& MainLoop() {
  static auto* loop = new std::shared_ptr<Loop>(Loop::Start("main", 0));
  return *loop;
}

}  // namespace

struct Queue::Item {
  Task task;
  Semaphore* grant = nullptr;  // a Sync caller waiting to hold the queue
};

Queue::Queue(std::string name, std::shared_ptr<platform::Loop> loop, bool main)
    : name_(std::move(name)), loop_(std::move(loop)), main_(main) {}

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::Create(std::string name) {
  auto loop = Loop::Start(name, 1);
  return std::shared_ptr<Queue>(new Queue(std::move(name), std::move(loop), false));
}

std::shared_ptr<Queue> Queue::CreateOnPool(std::string name) {
  return std::shared_ptr<Queue>(new Queue(std::move(name), PoolLoop(), false));
}

std::shared_ptr<Queue> Queue::CreateOn(std::string name, std::shared_ptr<platform::Loop> loop) {
  return std::shared_ptr<Queue>(new Queue(std::move(name), std::move(loop), false));
}

std::shared_ptr<Queue> Queue::Main() {
  static auto* main = new std::shared_ptr<Queue>(new Queue("main", MainLoop(), true));
  return *main;
}

bool Queue::IsCurrent() const {
  return std::find(t_running.begin(), t_running.end(), this) != t_running.end();
}

bool Queue::TakeIfIdle() {
  base::MutexLock lock(mu_);
  if (active_) return false;
  active_ = true;
  return true;
}

bool Queue::TryAcquire() {
  if (!loop_->Context().get_executor().running_in_this_thread() || !TakeIfIdle()) return false;
  t_running.push_back(this);
  return true;
}

void Queue::Release() {
  t_running.pop_back();
  base::MutexLock lock(mu_);
  PassOnLocked();
}

void Queue::Async(Task task) {
  {
    base::MutexLock lock(mu_);
    items_.push_back(Item{std::move(task), nullptr});
    if (active_) return;
    active_ = true;
  }
  // Posted once mu_ is free: the loop's thread, which the post may wake at
  // once, takes mu_ first thing, and would otherwise sleep on it again.
  PostDrain();
}

void Queue::RunOrAsync(Task task) {
  // The main loop runs on the main thread only (asked without a system call).
  const bool here = !main_ || loop_->Context().get_executor().running_in_this_thread();
  if (!here || !TakeIfIdle()) return Async(std::move(task));
  t_running.push_back(this);
  try {
    task();
  } catch (...) {
    // Handed on all the same: the queue must not stay taken.
    Release();
    throw;
  }
  Release();
}

void Queue::ScheduleLocked() {
  active_ = true;
  PostDrain();
}

void Queue::PostDrain() {
  // The drain may run, and drop every other reference to the queue, before
  // the post returns: `self` keeps the queue and its loop until it has.
  auto self = shared_from_this();
  asio::post(loop_->Context(), [self] { self->Drain(); });
}

void Queue::Drain() {
  Running running(this);
  for (int n = 0; main_ || n < kDrainBatch; ++n) {
    Item item;
    {
      base::MutexLock lock(mu_);
      if (items_.empty() || items_.front().grant) {
        PassOnLocked();
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    item.task();
  }
  base::MutexLock lock(mu_);
  PassOnLocked();
}

void Queue::PassOnLocked() {
  if (items_.empty()) {
    active_ = false;
    return;
  }
  // A waiting Sync caller takes the queue and runs the tasks ahead of it
  // itself: it must not depend on a free pool thread, since all of them may
  // be Sync callers waiting here.
  for (Item& item : items_) {
    if (item.grant) {
      item.grant->Signal();
      return;
    }
  }
  ScheduleLocked();
}

void Queue::Sync(Task task) {
  if (IsCurrent()) {
    task();
    return;
  }
  if (main_) {
    if (IsMainThread()) {
      // Only the main thread runs main tasks, so none can be running now.
      Running running(this);
      task();
      return;
    }
    Semaphore done;
    Async([&] {
      task();
      done.Signal();
    });
    done.Wait();
    return;
  }
  Semaphore grant;
  bool wait = false;
  {
    base::MutexLock lock(mu_);
    if (active_) {
      items_.push_back(Item{nullptr, &grant});
      wait = true;
    } else {
      active_ = true;
    }
  }
  Running running(this);
  if (wait) {
    grant.Wait();
    // Holding the queue now: run what was submitted before this call.
    for (;;) {
      Item item;
      {
        base::MutexLock lock(mu_);
        item = std::move(items_.front());
        items_.pop_front();
      }
      if (item.grant) break;  // our own marker: everything before it ran
      item.task();
    }
  }
  task();
  base::MutexLock lock(mu_);
  PassOnLocked();
}

void Queue::After(std::chrono::nanoseconds delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(loop_->Context(), delay);
  timer->async_wait([self = shared_from_this(), timer, task = std::move(task)](
                        const std::error_code&) mutable { self->Async(std::move(task)); });
}

bool IsMainThread() { return ::gettid() == ::getpid(); }

void RunMain() {
  if (!IsMainThread()) {
    std::fputs("platform::RunMain called off the initial thread\n", stderr);
    std::abort();
  }
  MainLoop()->Run();
}

void StopMain() { MainLoop()->Stop(); }

}  // namespace platform
