#include "keepawake/daemon/lid_watcher.h"

#include <memory>
#include <optional>
#include <utility>

#include "keepawake/host/power_probe.h"
#include "keepawake/host/probes.h"
#include "platform/queue/queue.h"
#include "platform/queue/timer.h"

// One active watch. Every field is touched on the main thread only.
struct QuorLidObserver {
  std::string root;
  keepawake::daemon::LidSink sink;
  std::unique_ptr<platform::Timer> poll;  // stands in for the interest notification
  std::optional<bool> last;               // the reading last reported
  bool stopped = false;
};

namespace keepawake::daemon {

namespace {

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
  if (keepawake::host::ReadLid(observer->root) != observer->last) quorGuardLidChanged(observer);
}

}  // namespace

QuorLidObserver* WatchLidAt(std::string root, LidSink sink) {
  if (!sink) return nullptr;
  QuorLidObserver* result = nullptr;
  OnMain([&] {
    auto observer = std::make_unique<QuorLidObserver>();
    observer->root = std::move(root);
    observer->sink = std::move(sink);
    QuorLidObserver* raw = observer.get();
    observer->poll =
        std::make_unique<platform::Timer>(platform::Queue::Main(), [raw] { Poll(raw); });
    observer->poll->Start(kLidPollInterval, kLidPollInterval);
    // The owner has the current state before the watch is handed out.
    quorGuardLidChanged(raw);
    result = observer.release();
  });
  return result;
}

QuorLidObserver* quorGuardWatchLid(LidSink sink) {
  try {
    return WatchLidAt(keepawake::host::PowerRoot(), std::move(sink));
  } catch (const std::exception&) {
    return nullptr;  // out of memory
  }
}

void quorGuardUnwatchLid(QuorLidObserver* watch) {
  if (!watch) return;
  std::unique_ptr<QuorLidObserver> observer(watch);
  OnMain([&] {
    observer->stopped = true;
    // Stopped on the timer's own queue, so no poll runs after this.
    observer->poll->Stop();
    observer.reset();
  });
}

std::optional<bool> quorGuardLidState() { return keepawake::host::Clamshell(); }

void quorGuardLidChanged(QuorLidObserver* observer) {
  if (!observer || observer->stopped) return;
  observer->last = keepawake::host::ReadLid(observer->root);
  observer->sink(observer->last);
}

}  // namespace keepawake::daemon
