// Joining a phone hotspot while a lease that asks for it runs: watch the
// network path and, whenever the machine is offline, read the hotspot's
// password from the keychain, scan for its name and join it, retrying after
// 5, 10, 20 and then every 30 seconds. The progress word (`networkState`)
// stands in for the status's "network" in what the application sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keepawake/client/bridge.h"

namespace keepawake::client {

inline constexpr std::string_view kHotspotService = "com.korvan.quor.keepawake.hotspot";
inline constexpr std::string_view kActivityReason = "Quor timed task guard";

// Applies an accepted reply's effects: the activity while the lease runs,
// and starting, keeping or stopping the hotspot effort. `request` is the
// reply's request, null for a push or a disconnect.
void quorGuardClientEffects(Bridge& b, const Json& reply, const Json* request);
// A join attempt is executing.
bool quorGuardEffectsInFlight(Bridge& b);

// 1 to 32 UTF-8 bytes, no control character, not only white space.
bool quorGuardValidSSID(const Json& ssid);
// Exactly 64 of "0123456789abcdef".
bool quorGuardValidScope(const Json& scope);
// The keychain item of the hotspot's password: the hotspot service, and the
// scope, "/" and the SSID as the account.
struct HotspotItem {
  std::string service;
  std::string account;
};
HotspotItem quorGuardHotspotQuery(std::string_view scope, std::string_view ssid);

// Arms the retry timer for the target of generation `g` unless it is stale or
// the machine is online. On networkQueue.
void quorGuardScheduleJoin(Bridge& b, std::uint64_t delay_seconds, std::uint64_t g);
// Location access allows an attempt.
bool quorGuardLocationAuthorized(Bridge& b) REQUIRES(b.hotspot.hotspotLock);
// The location object's authorisation changed (on the main queue).
void LocationDidChange(Bridge& b);

// The steps of the effort (exposed for their tests).
void quorGuardStopHotspot(Bridge& b);
void quorGuardConfigureHotspot(Bridge& b, const std::string& session, const std::string& ssid,
                               const std::string& scope, std::uint64_t g);
void quorGuardAttemptJoin(Bridge& b);

struct PasswordRead {
  std::optional<std::string> password;
  std::optional<std::string> error;  // "hotspot-password-missing" or "-unreadable"
};
PasswordRead quorGuardReadHotspotPassword(Bridge& b, const std::string& scope,
                                          const std::string& ssid);

}  // namespace keepawake::client
