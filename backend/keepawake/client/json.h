// Reading the few fields of requests and replies that the client bridge
// looks at. Anything missing or of another type reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keepawake::client {

// The phases a daemon status may carry.
inline constexpr std::string_view kKnownPhases[] = {"off", "running", "starting", "ending",
                                                    "recovery-needed"};

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key);
// A string member of `obj` (which may be anything), or nothing.
std::optional<std::string> StringField(const nlohmann::json& obj, std::string_view key);
// The request's "method".
std::optional<std::string> MethodOf(const nlohmann::json* request);
// A string member of the reply's "status".
std::optional<std::string> StatusString(const nlohmann::json& reply, std::string_view key);
// The status's "owned" is true.
bool StatusOwned(const nlohmann::json& reply);
// The status's "revision" as an unsigned 64-bit number; 0 when absent or not one.
std::uint64_t StatusRevision(const nlohmann::json& reply);
// The reply's "error" is absent or the empty text.
bool ErrorEmpty(const nlohmann::json& reply);
// The reply's "status" when it is an object, else an empty object.
nlohmann::json StatusOrEmpty(const nlohmann::json& reply);
// {"status": status, "error": error}
nlohmann::json ReplyWith(nlohmann::json status, std::string_view error);

}  // namespace keepawake::client
