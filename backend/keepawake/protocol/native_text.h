// Texts that cross the C boundary: malloc'ed copies and the JSON writer of
// the native half.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace keepawake {

// A malloc'ed NUL-terminated copy, or null when out of memory.
char* DupText(std::string_view text);
// A JSON object or array in compact form; none when it cannot be written
// (a text that is not UTF-8, or no memory).
std::optional<std::string> JSONText(const nlohmann::json& value);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsUtf8(std::string_view text);

}  // namespace keepawake

// Serialises a JSON object or array compactly into a malloc'ed text; null
// when it cannot be written.
char* quorGuardJSONString(const nlohmann::json& value);
