#include "platform/queue/loop.h"

#include <pthread.h>

namespace platform {

Loop::Loop() : io_(std::make_shared<asio::io_context>()), work_(asio::make_work_guard(*io_)) {}

std::shared_ptr<Loop> Loop::Start(const std::string& name, int threads) {
  std::shared_ptr<Loop> loop(new Loop());
  for (int i = 0; i < threads; ++i) {
    // The thread keeps the context alive itself, so a loop destroyed from one
    // of its own handlers does not pull the context from under it.
    std::thread t([io = loop->io_] { io->run(); });
    // Thread names are limited to 15 bytes.
    pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    loop->threads_.push_back(std::move(t));
  }
  return loop;
}

Loop::~Loop() {
  work_.reset();
  io_->stop();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void Loop::Run() {
  {
    base::MutexLock lock(mu_);
    // A Stop() that came before this Run() ends it at once.
    if (stop_pending_) {
      stop_pending_ = false;
      return;
    }
    io_->restart();
  }
  io_->run();
  base::MutexLock lock(mu_);
  stop_pending_ = false;
}

void Loop::Stop() {
  base::MutexLock lock(mu_);
  stop_pending_ = true;
  io_->stop();
}

}  // namespace platform
