// The bridge's C-linkage entry points over the process's bridge. Objects
// cross as JSON texts; returned texts are malloc'ed and freed by the caller.
#include <exception>
#include <string_view>

#include "keepawake/client/cache.h"
#include "keepawake/client/call.h"
#include "keepawake/client/guard_client.h"
#include "keepawake/client/hotspot.h"
#include "keepawake/client/local.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/service_protocol.h"

namespace {

using keepawake::client::Json;
using keepawake::client::ProcessBridge;

// Gives nothing for a null pointer as well as for a text that is no JSON object, so callers need a
// single check.
std::optional<keepawake::client::Json> Parse(const char* text) {
  if (!text) return std::nullopt;
  const std::string bytes(text);
  return quorGuardJSONDictionary(&bytes);
}

}  // namespace

// A null request becomes an empty text, which is answered as an invalid request rather than with a
// null pointer.
extern "C" char* quorGuardClientCall(const char* request) {
  try {
    return quorGuardJSONString(keepawake::client::quorGuardClientCall(
        keepawake::client::ProcessBridge(),
        request ? std::string_view(request) : std::string_view()));
  } catch (const std::exception&) {
    return nullptr;  // nothing may cross the C boundary
  }
}

extern "C" char* quorGuardCachedReply(void) {
  try {
    return quorGuardJSONString(
        keepawake::client::quorGuardCachedReply(keepawake::client::ProcessBridge()));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An unreadable request still gets a reply text here, so null is left to mean that no reply could
// be made.
extern "C" char* quorGuardLocalOperation(const char* request) {
  try {
    auto parsed = Parse(request);
    if (!parsed) return quorGuardJSONString(keepawake::client::InvalidRequestAnswer());
    return quorGuardJSONString(
        keepawake::client::quorGuardLocalOperation(keepawake::client::ProcessBridge(), *parsed));
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" char* quorGuardDecorateReply(const char* reply) {
  try {
    auto parsed = Parse(reply);
    if (!parsed) return nullptr;
    return quorGuardJSONString(
        keepawake::client::quorGuardDecorateReply(keepawake::client::ProcessBridge(), *parsed));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The reply is required, the request optional. Without a readable request the activity is still
// updated and the hotspot may be stopped, but no new hotspot target can be set, as that takes a
// "start" request.
extern "C" void quorGuardClientEffects(const char* reply, const char* request) {
  try {
    auto parsed = Parse(reply);
    if (!parsed) return;
    auto req = Parse(request);
    keepawake::client::quorGuardClientEffects(keepawake::client::ProcessBridge(), *parsed,
                                              req ? &*req : nullptr);
  } catch (const std::exception&) {
  }
}

// A failure is reported as 0, the same as no join under way, since the result has no room for an
// error.
extern "C" int32_t quorGuardEffectsInFlight(void) {
  try {
    return keepawake::client::quorGuardEffectsInFlight(keepawake::client::ProcessBridge()) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
