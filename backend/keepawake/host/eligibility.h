// The daemon's own signing identity and whether it may serve.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/marker.h"

namespace keepawake::native {

inline constexpr std::string_view kDaemonIdentifier = "com.korvan.quor.keepawake";

// The team of `sig` when its identifier is exactly `expected` and the team
// is well formed ("^[A-Z0-9]{10}$").
std::optional<std::string> SigningTeamOf(const codesign::Signature& sig, std::string_view expected);

// The team of this program's own signature, as above.
std::optional<std::string> OwnSigningTeam(std::string_view expected);

}  // namespace keepawake::native
