#include "keepawake/engine/decode_request.h"

#include <nlohmann/json.hpp>

#include "keepawake/engine/types_json.h"

namespace keepawake {

base::Result<Request> decodeDaemonRequest(std::string_view text) {
  // Size and NUL are checked before any parsing.
  if (text.empty() || text.size() > kMaxRequestBytes || text.find('\0') != std::string_view::npos)
    return CodeError(code::kInvalidRequest);
  // The parser refuses anything but white space after the one value.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return CodeError(code::kInvalidRequest);
  base::Result<Request> req = FromJson<Request>(doc, UnknownKeys::kRefuse);
  if (!req.ok()) return CodeError(code::kInvalidRequest);
  return req;
}

}  // namespace keepawake
