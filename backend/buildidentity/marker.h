// The identity marker written into this program when it was built.
#pragma once

#include <string_view>

namespace buildidentity {

std::string_view ProgramMarker();

}  // namespace buildidentity
