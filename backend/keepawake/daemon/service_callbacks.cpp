#include "keepawake/daemon/service_callbacks.h"

#include <set>
#include <string>
#include <vector>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/daemon/native_callback.h"
#include "keepawake/engine/lease_log.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"

namespace keepawake {

namespace {

// The handles issued by live LidReadings; an event for any other is dropped.
struct LidRegistry {
  std::mutex mu;
  std::set<std::uintptr_t> live;  // guarded by mu
};

LidRegistry& Registry() {
  static auto* registry = new LidRegistry();
  return *registry;
}

// One tick and its push. The push identity is read first: the lease's owner,
// or the all-zero peer when there is no lease.
void tickAndPush(Engine& engine) {
  const Peer peer = engine.LeasePeer().value_or(Peer{});
  const base::Error err = engine.Tick();
  ObserveLease(engine);
  const Snapshot status = engine.Snapshot(peer);
  // No engine lock is held here: the push only posts its delivery.
  notifyDaemonStatus(peer, err, status);
}

}  // namespace

std::string_view daemonVersion() { return settings::Version(); }

base::Error ServeDaemon(std::unique_ptr<Engine> engine) {
  Engine* expected = nullptr;
  if (!engine || !daemonEngine.compare_exchange_strong(expected, engine.get()))
    return base::Error::New("daemon-already-running");
  // Callbacks may still arrive while the process exits: the engine stays.
  Engine* installed = engine.release();
  EnableLeaseLog();
  ObserveLease(*installed);
  quorGuardServe();
  std::string why = native::ServeFailure();
  return base::Error::New(why.empty() ? std::string(code::kDaemonStopped)
                                      : std::string(code::kDaemonStopped) + ": " + why);
}

LidReadings::LidReadings() {
  LidRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.insert(handle());
}

LidReadings::~LidReadings() {
  LidRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.erase(handle());
}

void LidReadings::Put(std::optional<bool> reading) {
  std::lock_guard<std::mutex> lock(mu_);
  slot_ = reading;
}

std::optional<std::optional<bool>> LidReadings::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  auto out = slot_;
  slot_.reset();
  return out;
}

}  // namespace keepawake

extern "C" void quorGuardTick(void) {
  keepawake::Engine* engine = keepawake::daemonEngine.load();
  if (!engine) return;
  try {
    keepawake::tickAndPush(*engine);
  } catch (const std::exception&) {
    // Out of memory: this tick's push is lost; the next tick tries again.
  }
}

extern "C" void quorGuardDisconnect(uint32_t uid, int32_t pid, uint64_t start, int32_t pre,
                                    const char* session_id) {
  keepawake::Engine* engine = keepawake::daemonEngine.load();
  if (!engine) return;
  try {
    const std::vector<std::string> sessions{session_id ? session_id : ""};
    // Only the connection that started the lease ends it; the error is not reported.
    (void)engine->Disconnected(keepawake::Peer{uid, pid, start, pre == 1}, sessions);
    keepawake::tickAndPush(*engine);
  } catch (const std::exception&) {
  }
}

extern "C" void quorGuardLidEvent(uintptr_t handle, int32_t state) {
  auto& registry = keepawake::Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  if (registry.live.count(handle) == 0) return;  // never issued, or gone
  auto* readings = reinterpret_cast<keepawake::LidReadings*>(handle);
  readings->Put(state < 0 ? std::nullopt : std::optional<bool>(state == 1));
}

extern "C" char* quorGuardAppVersion(void) {
  return keepawake::native::DupText(keepawake::daemonVersion());
}
