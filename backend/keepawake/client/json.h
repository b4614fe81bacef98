// What the client bridge reads of requests and replies. A reply is passed on
// as the document it came as; the bridge decides on the record read from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keepawake/protocol/records.h"

namespace keepawake::client {

// The phases a daemon status may carry.
inline constexpr Phase kKnownPhases[] = {Phase::kOff, Phase::kRunning, Phase::kStarting,
                                         Phase::kEnding, Phase::kRecoveryNeeded};

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key);
// A string member of `obj` (which may be anything), or nothing.
std::optional<std::string> StringField(const nlohmann::json& obj, std::string_view key);
// The request's "method".
std::optional<std::string> MethodOf(const nlohmann::json* request);
// The reply as its record, read leniently: what does not read is left empty.
Reply ReplyOf(const nlohmann::json& reply);
// The reply's status as its record, read the same way.
Snapshot StatusOf(const nlohmann::json& reply);
// The reply's "status" when it is an object, else an empty object.
nlohmann::json StatusOrEmpty(const nlohmann::json& reply);
// {"status": status, "error": error}
nlohmann::json ReplyWith(nlohmann::json status, std::string_view error);

}  // namespace keepawake::client
