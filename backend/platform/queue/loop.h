// An Asio event loop with threads of its own (or none, for the main loop,
// which its caller runs). Queues, timers and the local transport put their
// work and their waits on these.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/mutex.h"

namespace platform {

class Loop {
 public:
  // Starts `threads` threads named after `name`; with 0 the caller runs the
  // loop with Run().
  static std::shared_ptr<Loop> Start(const std::string& name, int threads);

  // Stops the loop and joins its threads; on one of its own threads, that
  // thread is let go and finishes once the current handler returns.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& Context() { return *io_; }

  // Runs handlers on the calling thread until Stop(); Run() after Stop()
  // serves again.
  void Run();
  void Stop();

 private:
  Loop();

  std::shared_ptr<asio::io_context> io_;  // shared with the threads: see ~Loop
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  base::Mutex mu_;
  bool stop_pending_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
