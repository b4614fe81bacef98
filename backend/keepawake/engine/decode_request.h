// Decoding of a client's request text.
#pragma once

#include <string_view>

#include "base/result.h"
#include "keepawake/engine/types.h"

namespace keepawake {

inline constexpr std::size_t kMaxRequestBytes = 65536;

// Exactly one JSON object whose keys all name fields of Request (exactly or
// without regard to letter case), with values of the fields' types. Any
// failure is the bare "invalid-request".
base::Result<Request> decodeDaemonRequest(std::string_view text);

}  // namespace keepawake
