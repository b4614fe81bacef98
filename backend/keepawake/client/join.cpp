// One join attempt: read the password, scan for the hotspot, associate, and
// the completion that decides what comes next.
#include <optional>
#include <string>

#include "keepawake/client/hotspot.h"
#include "keepawake/protocol/native_text.h"

namespace keepawake::client {

namespace {

// The target of generation g and session is still wanted.
bool JoinCurrent(const HotspotState& h, std::uint64_t g, const std::string& session)
    REQUIRES(h.hotspotLock) {
  // The generation catches a retarget or a stop even if the session is the same. Being online also
  // makes an attempt unwanted, though its target stays.
  return g == h.hotspotGeneration && h.targetSession == session && !h.online;
}

// The executing attempt may begin to associate: a stop or retarget that came
// during the scan wins over the association.
bool BeginAssociation(Bridge& b, std::uint64_t g, const std::string& session, std::uint64_t id) {
  // Check and mark happen under one lock: a stop either comes first and prevents the association,
  // or finds it marked as started.
  HotspotState& h = b.hotspot;
  base::MutexLock lock(h.hotspotLock);
  if (!h.joinInFlight || h.currentAttempt != id || h.associationStarted ||
      !JoinCurrent(h, g, session))
    return false;
  h.associationStarted = true;
  return true;
}

// Takes the count after the finished attempt was added, so the first failure passes 1. A count of
// 0 would fall to the default of 30.
std::uint64_t BackoffSeconds(std::uint64_t attempts) {
  switch (attempts) {
    case 1: return 5;
    case 2: return 10;
    case 3: return 20;
    default: return 30;
  }
}

// Every path through JoinHotspot must end here, or joinInFlight stays set and no later attempt can
// begin.
void FinishJoin(Bridge& b, std::uint64_t g, std::string session, std::uint64_t id, bool associated,
                std::optional<std::string> error) {
  HotspotState& h = b.hotspot;
  // Queued, not run in place: one caller still holds hotspotLock, which the body takes again. The
  // captured pointer keeps the bridge alive until then.
  h.networkQueue->Async([self = b.shared_from_this(), g, session = std::move(session), id,
                         associated, error = std::move(error)] {
    HotspotState& hs = self->hotspot;
    std::optional<PendingTarget> pending;
    bool retry = false;
    std::uint64_t delay = 0;
    {
      base::MutexLock lock(hs.hotspotLock);
      // A second completion, or one of an older attempt, must not clear the state of the attempt
      // now executing.
      if (!hs.joinInFlight || hs.currentAttempt != id) return;
      hs.joinInFlight = false;
      hs.associationStarted = false;
      hs.currentAttempt = 0;
      // Moving out of an optional leaves it engaged, so it needs the reset below; otherwise the
      // next completion would apply this target again.
      pending = std::move(hs.pendingTarget);
      hs.pendingTarget.reset();
      // With a new target waiting, the old attempt's result is neither shown nor counted.
      if (!pending) {
        if (JoinCurrent(hs, g, session)) {
          // With neither an association nor an error, the attempt was refused at the last check,
          // and the word is "network-changed".
          hs.networkState = associated ? "hotspot-associated" : error ? *error : "network-changed";
          hs.attempts += 1;
          // For example, the third finished attempt waits 20 s. A missing error differs from both
          // password words below, so a successful join sets the retry too.
          delay = BackoffSeconds(hs.attempts);
          // Without a password only a saved one brings the next attempt.
          retry = error != "hotspot-password-missing" && error != "hotspot-password-unreadable";
        } else if (!hs.targetSession && hs.networkState != "network-changed") {
          // The target was stopped during the attempt, so the finishing word gives way.
          // "network-changed" stays, since it tells why the effort ended.
          hs.networkState = "not-enabled";
        }
      }
    }
    if (pending) {
      // Uses the generation stored with the pending target; g belongs to the attempt that just
      // ended.
      quorGuardConfigureHotspot(*self, pending->session, pending->ssid, pending->scope,
                                pending->generation);
      return;
    }
    // An association schedules the next check too: the timer does nothing
    // once the path is reported online.
    if (retry) quorGuardScheduleJoin(*self, delay, g);
  });
}

// Runs on join_queue and blocks there. The target can change during any slow step, so it is
// checked again after the password read, after the scan and right before associating.
void JoinHotspot(Bridge& b, std::string scope, std::string ssid, std::uint64_t g,
                 std::string session, std::uint64_t id) {
  HotspotState& h = b.hotspot;
  PasswordRead read;
  // Sync returns only after the read has run, so the references captured here stay valid and
  // `read` is filled.
  h.keychainQueue->Sync([&] { read = quorGuardReadHotspotPassword(b, scope, ssid); });
  // An alias, so a password error counts as the first failure; the later steps set an error only
  // where none is set.
  std::optional<std::string>& error = read.error;
  {
    base::MutexLock lock(h.hotspotLock);
    if (!JoinCurrent(h, g, session)) {
      FinishJoin(b, g, std::move(session), id, false, "cancelled");
      return;
    }
  }
  std::shared_ptr<wifi::Client> client = b.platform.new_wifi_client();
  std::shared_ptr<wifi::Interface> iface = client ? client->DefaultInterface() : nullptr;
  // Taken before the scan so that a network the machine was already on does not count as a change.
  const std::optional<std::string> before = iface ? iface->CurrentSSID() : std::nullopt;

  std::vector<wifi::Network> networks;
  if (read.password && iface) {
    // A failed scan only leaves the list empty.
    if (auto found = iface->Scan(ssid); found.Ok()) networks = std::move(*found);
  }
  // Tested before the empty list, because without an interface the list is empty as well.
  if (!error && !iface) error = "wifi-unavailable";
  if (!error && networks.empty()) error = "hotspot-not-found";

  const std::optional<std::string> after = iface ? iface->CurrentSSID() : std::nullopt;
  {
    base::MutexLock lock(h.hotspotLock);
    // From no network to "Cafe" is a change; "Cafe" before and after is not, nor is arriving on
    // the hotspot itself.
    if (JoinCurrent(h, g, session) && after && !after->empty() && after != ssid &&
        after != before) {
      // The machine moved to another network meanwhile: this lease's effort stops.
      h.hotspotGeneration += 1;
      h.targetSession.reset();
      h.targetSSID.reset();
      h.targetScope.reset();
      h.networkState = "network-changed";
    }
  }

  bool associated = false;
  // No error means that there is a password, an interface and at least one network, which the next
  // line relies on.
  if (!error && BeginAssociation(b, g, session, id)) {
    associated = iface->Associate(networks.front(), *read.password).Ok();
    if (!associated) error = "hotspot-join-failed";
  }
  FinishJoin(b, g, std::move(session), id, associated, std::move(error));
}

}  // namespace

// Checks and claims the attempt under one lock, so two timers firing together cannot both start
// one.
void quorGuardAttemptJoin(Bridge& b) {
  std::uint64_t g = 0, id = 0;
  std::string session, ssid, scope;
  {
    base::MutexLock lock(b.hotspot.hotspotLock);
    if (!b.hotspot.targetSession || b.hotspot.online || b.hotspot.joinInFlight) return;
    g = b.hotspot.hotspotGeneration;
    // Identifies this attempt to its completion; the generation cannot, since retries for one
    // target share it.
    id = ++b.hotspot.attemptCounter;
    session = *b.hotspot.targetSession, ssid = *b.hotspot.targetSSID,
    scope = *b.hotspot.targetScope;
    if (!quorGuardLocationAuthorized(b)) {
      // No timer: an authorisation change, a path change or a saved password
      // schedules the next attempt.
      b.hotspot.networkState = "location-required";
      return;
    }
    b.hotspot.joinInFlight = true;
    b.hotspot.associationStarted = false;
    b.hotspot.currentAttempt = id;
    b.hotspot.networkState = "joining-hotspot";
  }
  b.hotspot.join_queue->Async([self = b.shared_from_this(), scope = std::move(scope),
                               ssid = std::move(ssid), g, session = std::move(session),
                               id]() mutable {
    JoinHotspot(*self, std::move(scope), std::move(ssid), g, std::move(session), id);
  });
}

PasswordRead quorGuardReadHotspotPassword(Bridge& b, const std::string& scope,
                                          const std::string& ssid) {
  // Exactly one of the two results is set on each path below.
  HotspotItem item = quorGuardHotspotQuery(scope, ssid);
  auto data = b.platform.keychain->Read(item.service, item.account);
  if (!data.Ok()) {
    return {std::nullopt, data.Error().Is(keychain::ErrNotFound()) ? "hotspot-password-missing"
                                                                   : "hotspot-password-unreadable"};
  }
  // An empty or non-UTF-8 item counts as unreadable, not missing, though the read itself
  // succeeded.
  if (data->empty() || !IsUtf8(*data)) return {std::nullopt, "hotspot-password-unreadable"};
  return {std::move(*data), std::nullopt};
}

}  // namespace keepawake::client
