#include "keepawake/client/json.h"

namespace keepawake::client {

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

std::optional<std::string> MethodOf(const nlohmann::json* request) {
  return request ? StringField(*request, "method") : std::nullopt;
}

namespace {

const nlohmann::json* Status(const nlohmann::json& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("status");
  return it != reply.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> StatusString(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* status = Status(reply);
  return status ? StringField(*status, key) : std::nullopt;
}

bool StatusOwned(const nlohmann::json& reply) {
  const nlohmann::json* status = Status(reply);
  if (!status) return false;
  auto it = status->find("owned");
  return it != status->end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t StatusRevision(const nlohmann::json& reply) {
  const nlohmann::json* status = Status(reply);
  if (!status) return 0;
  auto it = status->find("revision");
  if (it == status->end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

bool ErrorEmpty(const nlohmann::json& reply) {
  if (!reply.is_object()) return true;
  auto it = reply.find("error");
  return it == reply.end() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

nlohmann::json StatusOrEmpty(const nlohmann::json& reply) {
  const nlohmann::json* status = Status(reply);
  return status ? *status : nlohmann::json::object();
}

nlohmann::json ReplyWith(nlohmann::json status, std::string_view error) {
  return nlohmann::json{{"status", std::move(status)}, {"error", std::string(error)}};
}

}  // namespace keepawake::client
