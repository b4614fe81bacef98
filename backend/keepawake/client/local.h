// Requests the bridge answers itself: the running applications that could be
// paused, location permission, saving the hotspot password, and a refresh of
// the local network word; and the overlay of the hotspot progress on a status.
#pragma once

#include <cstdint>
#include <string>

#include "keepawake/client/bridge.h"

namespace keepawake::client {

inline constexpr std::size_t kMaxAppRows = 256;
inline constexpr std::string_view kLocationPaneURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";

// "apps", "request-location", "save-secret" and anything else as
// "network-status".
Json quorGuardLocalOperation(Bridge& b, const Json& request);
// The reply with the hotspot progress as its status's "network" while this
// client's lease asks for a hotspot or an attempt is still executing.
Json quorGuardDecorateReply(Bridge& b, const Json& reply);

// App rows of the regular applications with an identifier, at most 256.
Json quorGuardListApps(Bridge& b);
// On the main queue: asks for permission, or shows where to grant it.
void quorGuardRequestLocation(Bridge& b);
// Replaces or creates the password item (on keychainQueue); 0 on success,
// kItemNotFound when the item was missing and could not be added, else -1.
std::int32_t quorGuardSaveHotspotPassword(Bridge& b, const std::string& scope,
                                          const std::string& ssid, const std::string& password,
                                          std::uint64_t g);
inline constexpr std::int32_t kItemNotFound = -25300;

}  // namespace keepawake::client
