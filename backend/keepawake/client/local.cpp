/*
 * Answers requests inside the bridge: it starts from the cached reply overlaid with hotspot
 * progress, then adds what the method asks for. Location work is posted to the main queue, while a
 * password save runs on keychainQueue and its caller waits a limited time. keychainInFlight,
 * guarded by hotspotLock, admits one save at a time. The generation noted at admission travels
 * with the save and helps decide whether a join follows on networkQueue.
 */
#include "keepawake/client/local.h"

#include <string.h>

#include "keepawake/client/cache.h"
#include "keepawake/client/hotspot.h"
#include "keepawake/client/json.h"
#include "platform/queue/semaphore.h"

namespace keepawake::client {

namespace {

// Both bounds are inclusive and count bytes, not characters.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 63;

// Keeps a missing item apart from other failures, because the save turns to Add only for that one.
std::int32_t KeychainStatus(const base::Error& err) {
  if (err.Ok()) return 0;
  return err.Is(keychain::ErrNotFound()) ? kItemNotFound : -1;
}

// Where a save's outcome meets its caller, who may have stopped waiting.
struct SaveOutcome {
  platform::Semaphore done;
  std::int32_t status = 0;  // written before `done` is signalled
};

std::string SaveSecret(Bridge& b, const Json& request) {
  const Json& scope = Member(request, "scope");
  const Json& ssid = Member(request, "ssid");
  const Json& password = Member(request, "password");
  // A password that is not a string counts as length 0, so the minimum refuses it before it is
  // read as one.
  const std::size_t length =
      password.is_string() ? password.get_ref<const std::string&>().size() : 0;
  if (!quorGuardValidScope(scope) || !quorGuardValidSSID(ssid) || length < kMinPassword ||
      length > kMaxPassword)
    return "invalid-hotspot-credential";
  HotspotState& h = b.hotspot;
  std::uint64_t g;
  {
    // Test and set share one lock, so two callers cannot both be admitted. It is released before
    // the wait because the save needs it to clear the flag.
    base::MutexLock lock(h.hotspotLock);
    if (h.keychainInFlight) return "operation-in-flight";
    h.keychainInFlight = true;
    g = h.hotspotGeneration;
  }
  auto outcome = std::make_shared<SaveOutcome>();
  // The task owns the bridge, the outcome and its own strings, since it may outlast both the wait
  // and the request.
  h.keychainQueue->Async([self = b.shared_from_this(), outcome, scope = scope.get<std::string>(),
                          ssid = ssid.get<std::string>(), pw = password.get<std::string>(),
                          g]() mutable {
    outcome->status = quorGuardSaveHotspotPassword(*self, scope, ssid, pw, g);
    ::explicit_bzero(pw.data(), pw.size());
    // Comes after the flag is cleared, so a caller that got its result can save again at once.
    outcome->done.Signal();
  });
  // Past the wait the save still completes and clears keychainInFlight.
  if (!outcome->done.WaitFor(b.platform.keychain_wait)) return "keychain-operation-unverified";
  return outcome->status == 0 ? "" : "keychain-save-failed";
}

}  // namespace

Json quorGuardDecorateReply(Bridge& b, const Json& reply) {
  Json copy = reply;
  if (!copy.is_object()) return copy;
  auto status = copy.find("status");
  if (status == copy.end() || !status->is_object()) return copy;
  HotspotState& h = b.hotspot;
  base::MutexLock lock(h.hotspotLock);
  const Snapshot known = StatusOf(copy);
  // A join in flight replaces the word whatever the status says. Otherwise the status must be
  // owned and read "configured".
  if ((known.Owned && known.Network == "configured") || h.joinInFlight)
    (*status)["network"] = h.networkState;
  return copy;
}

Json quorGuardListApps(Bridge& b) {
  Json rows = Json::array();
  for (const apps::RunningApplication& app : b.platform.workspace->RunningApplications()) {
    if (rows.size() >= kMaxAppRows) break;
    if (app.policy != apps::ActivationPolicy::kRegular || app.bundle.empty()) continue;
    rows.push_back({{"bundle", app.bundle},
                    {"name", app.name.empty() ? app.bundle : app.name},
                    {"reason", "eligible"},
                    {"paused", false}});
  }
  return rows;
}

void quorGuardRequestLocation(Bridge& b) {
  HotspotState& h = b.hotspot;
  std::shared_ptr<QuorGuardLocation> loc = h.Location();
  if (!loc) {
    loc = std::make_shared<QuorGuardLocation>();
    loc->manager = b.platform.new_location_manager();
    // The bridge keeps the manager through its location object, so a strong capture here would
    // make a cycle.
    loc->manager->SetDelegate([weak = b.weak_from_this()] {
      if (auto self = weak.lock()) LocationDidChange(*self);
    });
    h.SetLocation(loc);
  }
  const location::Authorization status = loc->manager->Status();
  if (status == location::Authorization::kDenied ||
      status == location::Authorization::kRestricted) {
    // Only the user can change it, in the system's settings; the reply says
    // the same whether or not the pane opened.
    (void)b.platform.workspace->OpenURL(kLocationPaneURL);
  } else {
    loc->manager->RequestWhenInUse();
  }
}

std::int32_t quorGuardSaveHotspotPassword(Bridge& b, const std::string& scope,
                                          const std::string& ssid, const std::string& password,
                                          std::uint64_t g) {
  HotspotItem item = quorGuardHotspotQuery(scope, ssid);
  keychain::Keychain& chain = *b.platform.keychain;
  std::int32_t status = KeychainStatus(chain.Update(item.service, item.account, password));
  if (status == kItemNotFound)
    status = KeychainStatus(chain.Add(item.service, item.account, password));
  HotspotState& h = b.hotspot;
  bool trigger;
  {
    base::MutexLock lock(h.hotspotLock);
    // Cleared on failure too, or each later save would be refused as in flight.
    h.keychainInFlight = false;
    // A save admitted at generation 4 starts no join once the generation is 5, nor when the target
    // now names another network or scope.
    trigger = g == h.hotspotGeneration && status == 0 && h.targetSession && !h.online &&
              h.targetSSID == ssid && h.targetScope == scope;
  }
  // The password a waiting join needed is there now.
  if (trigger)
    h.networkQueue->Async([self = b.shared_from_this(), g] { quorGuardScheduleJoin(*self, 5, g); });
  return status;
}

Json quorGuardLocalOperation(Bridge& b, const Json& request) {
  Json base = quorGuardDecorateReply(b, quorGuardCachedReply(b));
  if (!base.is_object()) base = Json::object();
  // Drops the cached reply's error, so the caller sees only this request's outcome.
  base["error"] = "";
  const std::optional<std::string> method = MethodOf(&request);
  if (method == "apps") {
    if (!base.contains("status") || !base["status"].is_object()) base["status"] = Json::object();
    base["status"]["apps"] = quorGuardListApps(b);
  } else if (method == "request-location") {
    b.platform.main_queue->Async(
        [self = b.shared_from_this()] { quorGuardRequestLocation(*self); });
  } else if (method == "save-secret") {
    base["error"] = SaveSecret(b, request);
  }
  return base;
}

}  // namespace keepawake::client
