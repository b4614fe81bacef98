/*
 * Builds the client bridge with its queues and supplies the real retry timers. Create makes a
 * bridge over given platform services, and ProcessBridge keeps the one the process shares.
 */
#include "keepawake/client/bridge.h"

#include "platform/queue/timer.h"

namespace keepawake::client {

namespace {

class QueueTimer final : public RetryTimers::Handle {
 public:
  QueueTimer(std::shared_ptr<platform::Queue> queue, platform::Task task)
      : timer_(std::move(queue), std::move(task)) {}
  void Start(std::chrono::seconds delay) { timer_.Start(delay); }
  void Cancel() override { timer_.Stop(); }

 private:
  platform::Timer timer_;
};

class OnQueues final : public RetryTimers {
 public:
  std::unique_ptr<Handle> After(std::shared_ptr<platform::Queue> queue, std::chrono::seconds delay,
                                platform::Task task) override {
    auto timer = std::make_unique<QueueTimer>(std::move(queue), std::move(task));
    timer->Start(delay);
    // The caller owns the running timer and stops it through Cancel.
    return timer;
  }
};

}  // namespace

std::shared_ptr<RetryTimers> QueueTimers() { return std::make_shared<OnQueues>(); }

std::shared_ptr<QuorGuardLocation> HotspotState::Location() const {
  base::MutexLock lock(location_mu_);
  // Copied under the lock, so the object outlives a later SetLocation.
  return location_;
}

void HotspotState::SetLocation(std::shared_ptr<QuorGuardLocation> loc) {
  base::MutexLock lock(location_mu_);
  location_ = std::move(loc);
}

// No locks are needed while nobody else can see the object. The leading :: is required because the
// member `platform` hides the namespace.
Bridge::Bridge(ClientPlatform p) : platform(std::move(p)) {
  client.clientQueue = ::platform::Queue::Create("com.korvan.quor.keepawake.client");
  hotspot.networkQueue = ::platform::Queue::Create("com.korvan.quor.keepawake.network");
  hotspot.keychainQueue = ::platform::Queue::Create("com.korvan.quor.keepawake.keychain");
  hotspot.join_queue = ::platform::Queue::Create("com.korvan.quor.keepawake.join");
}

std::shared_ptr<Bridge> Bridge::Create(ClientPlatform platform) {
  // make_shared cannot reach the private constructor, which keeps every bridge under a shared_ptr,
  // as shared_from_this requires.
  return std::shared_ptr<Bridge>(new Bridge(std::move(platform)));
}

Bridge& ProcessBridge() {
  // Made once, thread-safely, and never destroyed: handlers may still run
  // while the process exits.
  static auto* bridge = new std::shared_ptr<Bridge>(Bridge::Create(DefaultClientPlatform()));
  return **bridge;
}

}  // namespace keepawake::client
