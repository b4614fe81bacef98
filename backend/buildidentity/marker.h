// The identity marker written into this program when it was built.
#pragma once

#include <string_view>

namespace buildidentity {

// The marker's frame around the identity's base64url text; the build's
// marker tool writes it and ParseMarker reads it.
inline constexpr std::string_view kMarkerPrefix = "QUOR-DESKTOP-BUILD-IDENTITY-V1:";
inline constexpr std::string_view kMarkerSuffix = ":END";

std::string_view ProgramMarker();

}  // namespace buildidentity
