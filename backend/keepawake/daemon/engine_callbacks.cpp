#include "keepawake/daemon/engine_callbacks.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "keepawake/engine/dispatch.h"
#include "keepawake/engine/lease_log.h"
#include "keepawake/protocol/records_json.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"

namespace keepawake::daemon {

namespace {

// The reply when the real one cannot be made.
constexpr std::string_view kInvalidReply = R"({"error":"invalid-reply","status":{"apps":[]}})";

// What ServeDaemon built: reachable for the life of the process.
struct Served {
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<EngineCallbacks> callbacks;
};
std::atomic<Served*> served{nullptr};

// The handles issued by live LidReadings, each with its readings; an event
// for any other handle is dropped, so a handle is never turned back into a
// pointer.
struct LidRegistry {
  base::Mutex mu;
  std::map<std::uintptr_t, LidReadings*> live GUARDED_BY(mu);
};

LidRegistry& Registry() {
  static auto* registry = new LidRegistry();
  return *registry;
}

void PutIfLive(std::uintptr_t handle, std::optional<bool> reading) {
  auto& registry = Registry();
  base::MutexLock lock(registry.mu);
  auto found = registry.live.find(handle);
  if (found == registry.live.end()) return;  // never issued, or gone
  found->second->Put(reading);
}

}  // namespace

std::string_view daemonVersion() { return settings::Version(); }

EncodedReply EncodeReply(const Snapshot& status, const base::Error& err) {
  EncodedReply out{std::string(), Reply{status, err.Message()}};
  out.text = ToJson(out.record);
  return out;
}

void notifyDaemonStatus(StatusPush& push, const engine::Peer& peer, const base::Error& err,
                        const Snapshot& status) {
  EncodedReply reply;
  try {
    reply = EncodeReply(status, err);
  } catch (...) {
    return;  // nothing is sent when the status cannot be encoded
  }
  push.quorGuardNotify(std::move(reply), peer);
}

EngineSide::Answer EngineCallbacks::quorGuardDispatch(std::string_view request,
                                                      const engine::Peer& peer) {
  Answer answer;
  try {
    engine::StatusResult out;
    base::Result<Request> req = engine::decodeDaemonRequest(request);
    if (req.Ok()) {
      answer.method = req->Method;
      auto notify = [this](const engine::Peer& to, const base::Error& err, const Snapshot& status) {
        notifyDaemonStatus(push_, to, err, status);
      };
      out = engine::dispatchDaemonRequest(&engine_, peer, notify, *req);
    } else {
      out.error = req.Error();
    }
    if (out.status.Phase == Phase::kNone) out.status = engine_.Snapshot(peer);
    // A status request changes no lease: nothing new to log.
    if (answer.method != "status") engine::ObserveLease(engine_);
    answer.reply = EncodeReply(out.status, out.error);
  } catch (...) {
    // The fixed reply still says why.
    answer.reply =
        EncodedReply{std::string(kInvalidReply), Reply{{}, std::string(code::kInvalidReply)}};
  }
  return answer;
}

void EngineCallbacks::TickAndPush() {
  const engine::Peer peer = engine_.LeasePeer().value_or(engine::Peer{});
  const base::Error err = engine_.Tick();
  engine::ObserveLease(engine_);
  const Snapshot status = engine_.Snapshot(peer);
  // No engine lock is held here while the push is written or posted.
  notifyDaemonStatus(push_, peer, err, status);
}

void EngineCallbacks::quorGuardTick() {
  try {
    TickAndPush();
  } catch (const std::exception&) {
    // Out of memory: this tick's push is lost; the next tick tries again.
  }
}

void EngineCallbacks::quorGuardDisconnect(const engine::Peer& peer, std::string_view session_id) {
  try {
    const std::vector<std::string> sessions{std::string(session_id)};
    // Only the connection that started the lease ends it; the error is not reported.
    (void)engine_.Disconnected(peer, sessions);
    TickAndPush();
  } catch (const std::exception&) {
  }
}

std::string EngineCallbacks::quorGuardAppVersion() { return std::string(daemonVersion()); }

base::Error ServeDaemon(std::unique_ptr<engine::Engine> engine, Server& service) {
  if (!engine) return base::Error::New("daemon-already-running");
  auto* mine = new Served{std::move(engine), nullptr};
  Served* expected = nullptr;
  if (!served.compare_exchange_strong(expected, mine)) {
    delete mine;
    return base::Error::New("daemon-already-running");
  }
  mine->callbacks = std::make_unique<EngineCallbacks>(*mine->engine, service);
  engine::EnableLeaseLog();
  engine::ObserveLease(*mine->engine);
  const std::string why = service.quorGuardServe(*mine->callbacks);
  return base::Error::New(why.empty() ? std::string(code::kDaemonStopped)
                                      : std::string(code::kDaemonStopped) + ": " + why);
}

LidReadings::LidReadings() {
  LidRegistry& r = Registry();
  base::MutexLock lock(r.mu);
  r.live.emplace(Handle(), this);
}

LidReadings::~LidReadings() {
  LidRegistry& r = Registry();
  base::MutexLock lock(r.mu);
  r.live.erase(Handle());
}

void LidReadings::Put(std::optional<bool> reading) {
  base::MutexLock lock(mu_);
  slot_ = reading;
}

std::optional<std::optional<bool>> LidReadings::Take() {
  base::MutexLock lock(mu_);
  auto out = slot_;
  slot_.reset();
  return out;
}

std::function<void(std::optional<bool>)> LidReadings::Sink() const {
  return [key = Handle()](std::optional<bool> closed) { PutIfLive(key, closed); };
}

void quorGuardLidEvent(std::uintptr_t handle, std::int32_t state) {
  PutIfLive(handle, state < 0 ? std::nullopt : std::optional<bool>(state == 1));
}

}  // namespace keepawake::daemon
