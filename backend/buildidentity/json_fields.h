// Token-level checks of the marker's JSON that a document reader cannot make.
#pragma once

#include <string_view>

#include "base/error.h"

namespace buildidentity {

// Fails on a key repeated within one object (exact comparison, at any
// depth), on a syntax error in the first value, and on anything but white
// space after it.
base::Error rejectDuplicateJSONFields(std::string_view document);

}  // namespace buildidentity
