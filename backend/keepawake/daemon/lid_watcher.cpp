#include "keepawake/daemon/lid_watcher.h"

#include <memory>
#include <optional>

#include "keepawake/daemon/engine_callbacks.h"
#include "keepawake/host/power_probe.h"
#include "keepawake/host/probes.h"
#include "platform/queue/queue.h"
#include "platform/queue/timer.h"

// One active watch. Every field is touched on the main thread only.
struct QuorLidObserver {
  std::uintptr_t handle = 0;
  std::string root;
  keepawake::native::LidSink sink = nullptr;
  std::unique_ptr<platform::Timer> poll;  // stands in for the interest notification
  std::optional<bool> last;               // the reading last reported
  bool stopped = false;
};

namespace keepawake::native {

namespace {

int32_t LidStateAt(const std::string& root) {
  auto lid = ReadLid(root);
  return lid ? (*lid ? 1 : 0) : -1;
}

// Runs `work` on the main thread: at once there, else waiting for it.
void OnMain(const platform::Task& work) {
  if (platform::IsMainThread())
    work();
  else
    platform::Queue::Main()->Sync(work);
}

// The poll's tick: a changed reading is the interest event.
void Poll(QuorLidObserver* observer) {
  if (observer->stopped) return;
  if (ReadLid(observer->root) != observer->last) quorGuardLidChanged(observer);
}

}  // namespace

void* WatchLidAt(std::uintptr_t handle, std::string root, LidSink sink) {
  QuorLidObserver* result = nullptr;
  OnMain([&] {
    auto observer = std::make_unique<QuorLidObserver>();
    observer->handle = handle;
    observer->root = std::move(root);
    observer->sink = sink;
    QuorLidObserver* raw = observer.get();
    observer->poll =
        std::make_unique<platform::Timer>(platform::Queue::Main(), [raw] { Poll(raw); });
    observer->poll->Start(kLidPollInterval, kLidPollInterval);
    // The engine has the current state before the watch is handed out.
    quorGuardLidChanged(raw);
    result = observer.release();
  });
  return result;
}

void* quorGuardWatchLid(std::uintptr_t handle) {
  try {
    return WatchLidAt(handle, PowerRoot(), quorGuardLidEvent);
  } catch (const std::exception&) {
    return nullptr;  // out of memory
  }
}

void quorGuardUnwatchLid(void* watch) {
  if (!watch) return;
  std::unique_ptr<QuorLidObserver> observer(static_cast<QuorLidObserver*>(watch));
  OnMain([&] {
    observer->stopped = true;
    // Stopped on the timer's own queue, so no poll runs after this.
    observer->poll->Stop();
    observer.reset();
  });
}

std::int32_t quorGuardLidState() {
  std::optional<bool> closed = Clamshell();
  return closed ? (*closed ? 1 : 0) : -1;
}

void quorGuardLidChanged(void* context) {
  auto* observer = static_cast<QuorLidObserver*>(context);
  if (!observer || observer->stopped) return;
  std::int32_t state = LidStateAt(observer->root);
  observer->last = state < 0 ? std::nullopt : std::optional<bool>(state == 1);
  observer->sink(observer->handle, state);
}

}  // namespace keepawake::native
