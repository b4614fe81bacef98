/*
 * Turns the daemon's replies into local effects: an activity held while an owned lease runs, and
 * the effort to stay joined to a hotspot. A successful "start" queues quorGuardConfigureHotspot on
 * networkQueue, which starts a path monitor; its updates lead through quorGuardScheduleJoin and a
 * timer to quorGuardAttemptJoin. Target and progress are guarded by hotspotLock. hotspotGeneration
 * rises with each stop and each new target, and queued work carries the number it was made for, so
 * work for an earlier target ends without effect.
 */
#include "keepawake/client/hotspot.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "keepawake/client/json.h"

namespace keepawake::client {

namespace {

bool Control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool Blank(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The limit is 32 bytes, not characters: 16 two-byte characters fit, 17 do not. At least one
// character must be something other than blank space.
bool quorGuardValidSSID(const Json& ssid) {
  if (!ssid.is_string()) return false;
  const std::string& s = ssid.get_ref<const std::string&>();
  if (s.empty() || s.size() > 32) return false;
  bool blank = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = base::DecodeUtf8(s, i, &c);
    // A length of 0 must end the loop here, because i would otherwise never advance.
    if (n == 0 || Control(c)) return false;
    if (!Blank(c)) blank = false;
    i += n;
  }
  return !blank;
}

bool quorGuardValidScope(const Json& scope) {
  if (!scope.is_string()) return false;
  const std::string& s = scope.get_ref<const std::string&>();
  return s.size() == 64 && base::AllLowerHex(s);
}

// A valid scope is 64 hex digits, so the first slash always ends it, even when the SSID contains
// slashes itself.
HotspotItem quorGuardHotspotQuery(std::string_view scope, std::string_view ssid) {
  std::string account(scope);
  account += '/';
  account += ssid;
  return {std::string(kHotspotService), std::move(account)};
}

bool quorGuardEffectsInFlight(Bridge& b) {
  base::MutexLock lock(b.hotspot.hotspotLock);
  return b.hotspot.joinInFlight;
}

void quorGuardClientEffects(Bridge& b, const Json& reply, const Json* request) {
  HotspotState& h = b.hotspot;
  const Reply answer = ReplyOf(reply);
  const bool running = answer.Status.Owned && answer.Status.Phase == Phase::kRunning;
  std::uint64_t g;
  {
    base::MutexLock lock(h.hotspotLock);
    // Begun only if none is held, so repeated "running" replies do not stack up activities.
    if (running && !h.activity) {
      h.activity = b.platform.activities->Begin(activity::kUserInitiatedAllowingIdleSystemSleep,
                                                kActivityReason);
    } else if (!running && h.activity) {
      h.activity.reset();
    }
    // Read in the same locked section and handed to the queued work: a stop that comes in between
    // raises the number and the work is dropped.
    g = h.hotspotGeneration;
  }
  if (!running || answer.Status.Network != "configured") {
    quorGuardStopHotspot(b);
    return;
  }
  // This check must stay ahead of the uses of *request below, as request may be null.
  if (MethodOf(request) != "start" || !answer.Error.empty()) return;
  // A push, a status reply or an invalid target leaves the effort as it is.
  const Json& ssid = Member(Member(*request, "config"), "ssid");
  const Json& scope = Member(*request, "scope");
  if (!quorGuardValidSSID(ssid) || !quorGuardValidScope(scope)) return;
  std::string session = answer.Status.SessionID;
  h.networkQueue->Async([self = b.shared_from_this(), session = std::move(session),
                         ssid = ssid.get<std::string>(), scope = scope.get<std::string>(),
                         g] { quorGuardConfigureHotspot(*self, session, ssid, scope, g); });
}

void quorGuardStopHotspot(Bridge& b) {
  HotspotState& h = b.hotspot;
  std::uint64_t g;
  {
    base::MutexLock lock(h.hotspotLock);
    // Outdates queued configurations and path updates at once, before the cleanup below has run.
    g = ++h.hotspotGeneration;
    h.targetSession.reset();
    h.targetSSID.reset();
    h.targetScope.reset();
    h.pendingTarget.reset();
    h.online = false;
    // A join attempt under way is not interrupted, so the state names what is still finishing
    // until it ends.
    h.networkState = h.joinInFlight && h.associationStarted ? "association-finishing"
                     : h.joinInFlight                       ? "scan-finishing"
                                                            : "not-enabled";
  }
  h.networkQueue->Async([self = b.shared_from_this(), g] {
    HotspotState& hs = self->hotspot;
    {
      base::MutexLock lock(hs.hotspotLock);
      // A later stop or target has taken over; the monitor and timer may already be the new
      // target's.
      if (g != hs.hotspotGeneration) return;
    }
    if (hs.pathMonitor) hs.pathMonitor->Cancel();
    hs.pathMonitor.reset();
    if (hs.retryTimer) hs.retryTimer->Cancel();
    hs.retryTimer.reset();
  });
}

namespace {

// A path update of the target of generation n (on networkQueue).
void PathUpdate(Bridge& b, std::uint64_t n, pathmonitor::Status status) {
  HotspotState& h = b.hotspot;
  const bool satisfied = status == pathmonitor::Status::kSatisfied;
  bool was_online;
  {
    base::MutexLock lock(h.hotspotLock);
    if (n != h.hotspotGeneration) return;
    was_online = h.online;
    h.online = satisfied;
    h.networkState = satisfied ? "online" : "offline";
  }
  if (satisfied) {
    if (h.retryTimer) h.retryTimer->Cancel();
    h.retryTimer.reset();
  } else if (was_online || !h.retryTimer) {
    // Reached when the path was just lost or no retry is pending. Further offline updates leave a
    // pending retry alone, so they cannot keep pushing its 5 seconds back.
    quorGuardScheduleJoin(b, 5, n);
  }
}

}  // namespace

void quorGuardConfigureHotspot(Bridge& b, const std::string& session, const std::string& ssid,
                               const std::string& scope, std::uint64_t g) {
  HotspotState& h = b.hotspot;
  std::uint64_t n;
  {
    base::MutexLock lock(h.hotspotLock);
    if (g != h.hotspotGeneration) return;
    if (h.joinInFlight) {
      // The executing attempt picks it up when it ends.
      h.pendingTarget = PendingTarget{session, ssid, scope, g};
      return;
    }
    // The same target again keeps its monitor, retry and attempt count.
    if (h.targetSession == session && h.targetSSID == ssid && h.targetScope == scope) return;
    // With g at 4, the new target runs as 5, and updates from the old monitor, still carrying
    // their earlier number, are ignored.
    n = ++h.hotspotGeneration;
    h.targetSession = session;
    h.targetSSID = ssid;
    h.targetScope = scope;
    h.attempts = 0;
    h.online = false;
    h.networkState = "checking-network";
  }
  if (h.pathMonitor) h.pathMonitor->Cancel();
  if (h.retryTimer) h.retryTimer->Cancel();
  h.retryTimer.reset();
  h.pathMonitor = b.platform.new_path_monitor();
  // The bridge owns the monitor, so a strong pointer in the callback would keep both alive
  // forever.
  h.pathMonitor->Start(h.networkQueue, [weak = b.weak_from_this(), n](pathmonitor::Status status) {
    if (auto self = weak.lock()) PathUpdate(*self, n, status);
  });
}

void quorGuardScheduleJoin(Bridge& b, std::uint64_t delay_seconds, std::uint64_t g) {
  HotspotState& h = b.hotspot;
  base::MutexLock lock(h.hotspotLock);
  if (g != h.hotspotGeneration || !h.targetSession || h.online) return;
  // At most one retry is pending; a new one replaces it.
  if (h.retryTimer) h.retryTimer->Cancel();
  h.retryTimer = b.platform.timers->After(h.networkQueue, std::chrono::seconds(delay_seconds),
                                          [weak = b.weak_from_this()] {
                                            auto self = weak.lock();
                                            if (!self) return;
                                            // Cleared before the attempt, so PathUpdate does not
                                            // take a timer that has already fired for a pending
                                            // retry.
                                            if (self->hotspot.retryTimer)
                                              self->hotspot.retryTimer->Cancel();
                                            self->hotspot.retryTimer.reset();
                                            quorGuardAttemptJoin(*self);
                                          });
}

// Uses the manager already at hand, or makes one just for this question. Any authorization short
// of "always" counts as none.
bool quorGuardLocationAuthorized(Bridge& b) {
  std::shared_ptr<location::Manager> manager;
  if (auto loc = b.hotspot.Location()) manager = loc->manager;
  if (!manager) manager = b.platform.new_location_manager();
  return manager && manager->Status() == location::Authorization::kAuthorizedAlways;
}

void LocationDidChange(Bridge& b) {
  HotspotState& h = b.hotspot;
  std::uint64_t g;
  {
    base::MutexLock lock(h.hotspotLock);
    g = h.hotspotGeneration;
  }
  h.networkQueue->Async([self = b.shared_from_this(), g] {
    {
      base::MutexLock lock(self->hotspot.hotspotLock);
      // Permission may change when no target is set or the network is already up; neither calls
      // for a join.
      if (g != self->hotspot.hotspotGeneration || !self->hotspot.targetSession ||
          self->hotspot.online || !quorGuardLocationAuthorized(*self))
        return;
    }
    // Called after the block above has released hotspotLock, which quorGuardScheduleJoin takes
    // itself.
    quorGuardScheduleJoin(*self, 5, g);
  });
}

}  // namespace keepawake::client
