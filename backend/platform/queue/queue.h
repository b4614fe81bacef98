// Serial queues: tasks run one at a time, in the order they were submitted,
// on a thread of the queue's own, on the shared pool, or (the main queue) on
// the process's initial thread inside RunMain().
//
// The rule for Sync: it never waits for the queue that the calling thread is
// already running a task of (the task runs at once, nested), so a task may
// Sync onto its own queue, and A -> B -> A chains do not deadlock. What still
// deadlocks, as with any blocking wait, is a cycle between threads: thread X
// holding queue A waits in B.Sync while B's task waits in A.Sync on another
// thread. In particular, never Sync onto the main queue from a task that the
// main thread may be waiting for.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace platform {

class Loop;
using Task = std::function<void()>;

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // A queue with a thread of its own (named after the queue).
  static std::shared_ptr<Queue> Create(std::string name);
  // A queue whose tasks run on the threads of the shared pool.
  static std::shared_ptr<Queue> CreateOnPool(std::string name);
  // The main queue: its tasks run on the initial thread while RunMain() runs.
  static std::shared_ptr<Queue> Main();
  // A queue whose tasks run on the threads of `loop`.
  static std::shared_ptr<Queue> CreateOn(std::string name, std::shared_ptr<platform::Loop> loop);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Name() const { return name_; }

  // Runs `task` later on the queue, after everything submitted before it.
  void Async(Task task);
  // Runs `task` at once on the calling thread, holding the queue, when the
  // queue is idle (nothing queued or running), else as Async. Spares a
  // wake-up of the queue's thread for a short task from outside it; a
  // caller inside the queue always finds it busy, so gets Async's order.
  // The main queue's tasks still run inside RunMain() only.
  void RunOrAsync(Task task);
  // Runs `task` on the queue and returns when it has finished. Tasks of an
  // ordinary queue run on the caller's thread (holding the queue); tasks of
  // the main queue run on the main thread: at once when called there, and
  // from another thread only while RunMain() runs.
  void Sync(Task task);
  // Submits `task` once `delay` has passed. The queue stays alive until then.
  void After(std::chrono::nanoseconds delay, Task task);

  // True while the calling thread runs a task of this queue.
  bool IsCurrent() const;

  // For a caller on a thread of the queue's loop that would otherwise
  // Async a task: takes the queue when nothing is queued or running, so
  // that the caller runs its task at once, as the queue's next, and then
  // calls Release(). False when the queue is busy or the thread is not one
  // of its loop's; the task then goes through Async as usual.
  bool TryAcquire();
  void Release();

  // The loop that serves this queue (timers of the queue wait on it).
  const std::shared_ptr<platform::Loop>& Loop() const { return loop_; }

 private:
  struct Item;
  Queue(std::string name, std::shared_ptr<platform::Loop> loop, bool main);
  // Takes the queue for the calling thread when nothing is queued or running.
  bool TakeIfIdle() EXCLUDES(mu_);
  void ScheduleLocked() REQUIRES(mu_);
  void PostDrain();
  void Drain() EXCLUDES(mu_);
  void PassOnLocked() REQUIRES(mu_);

  const std::string name_;
  const std::shared_ptr<platform::Loop> loop_;
  const bool main_;
  base::Mutex mu_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  // A drain is scheduled or running, or a Sync caller holds the queue.
  bool active_ GUARDED_BY(mu_) = false;
};

// Runs the main queue on the calling thread, which must be the process's
// initial thread. Returns only after StopMain().
void RunMain();
// Makes RunMain() return (for tests and tools); the main queue keeps its
// pending tasks for the next RunMain().
void StopMain();
// True on the process's initial thread.
bool IsMainThread();

}  // namespace platform
