/*
 * Reads requests and replies without trusting their shape: a wrong type or a missing key gives
 * null, nothing or an empty object, never an exception from the lookup.
 */
#include "keepawake/client/json.h"

#include "keepawake/protocol/records_json.h"

namespace keepawake::client {

// The reference points into `obj` when the key is found, so it must not outlive that document.
const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key) {
  // Never destroyed: handlers may still read it while the process exits.
  static const nlohmann::json* const kNull = new nlohmann::json();
  if (!obj.is_object()) return *kNull;
  auto it = obj.find(key);
  return it == obj.end() ? *kNull : *it;
}

std::optional<std::string> StringField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A null request, as with a push, has no method.
std::optional<std::string> MethodOf(const nlohmann::json* request) {
  return request ? StringField(*request, "method") : std::nullopt;
}

Reply ReplyOf(const nlohmann::json& reply) { return ReadLeniently<Reply>(reply); }

Snapshot StatusOf(const nlohmann::json& reply) { return ReplyOf(reply).Status; }

// Returns a copy, so callers may change it without touching the reply.
nlohmann::json StatusOrEmpty(const nlohmann::json& reply) {
  const nlohmann::json& status = Member(reply, "status");
  return status.is_object() ? status : nlohmann::json::object();
}

nlohmann::json ReplyWith(nlohmann::json status, std::string_view error) {
  return nlohmann::json{{"status", std::move(status)}, {"error", std::string(error)}};
}

}  // namespace keepawake::client
