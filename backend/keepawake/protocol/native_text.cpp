#include "keepawake/protocol/native_text.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace keepawake {

char* DupText(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

bool IsUtf8(std::string_view text) { return base::IsValidUtf8(text); }

std::optional<std::string> JSONText(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::nullopt;  // a text that is not UTF-8, or no memory
  }
}

}  // namespace keepawake

char* quorGuardJSONString(const nlohmann::json& value) {
  std::optional<std::string> text = keepawake::JSONText(value);
  return text ? keepawake::DupText(*text) : nullptr;
}
