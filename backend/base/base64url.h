// Base64 with the URL-safe alphabet ("-" and "_") and without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

std::string Base64UrlEncode(std::string_view data);

// Strict: only the 64 alphabet characters, no padding, no white space, and
// the unused low bits of the last character must be zero, so every text
// decodes from exactly one encoding.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace base
