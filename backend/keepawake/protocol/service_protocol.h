// What the daemon and its clients share about the service: the service
// names, the message keys, the limits, the requirement texts and the peer
// check, JSON dictionaries and the default status reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keepawake/protocol/records.h"
#include "platform/codesign/marker.h"
#include "platform/ipc/connection.h"

namespace keepawake {

inline constexpr std::string_view kServiceName = "com.korvan.quor.keepawake";
inline constexpr std::string_view kPreServiceSuffix = ".pre";
// Signing identifier of the desktop application, the daemon's only client.
inline constexpr std::string_view kClientIdentifier = "com.korvan.quor";
// Signing identifier of the daemon.
inline constexpr std::string_view kDaemonIdentifier = "com.korvan.quor.keepawake";

inline constexpr std::string_view kRequestKey = "request";
inline constexpr std::string_view kResponseKey = "response";
inline constexpr std::string_view kStatusKey = "status";

inline constexpr std::size_t kMaxJSONBytes = 1048576;

// Result of quorGuardRequirePeer on a system too old to check peers.
inline constexpr std::int32_t kRequireUnsupported = 45;
// Result for a requirement text of a form that is not ours.
inline constexpr std::int32_t kRequireInvalid = 22;

// A request payload that may be dispatched: 1 to kMaxRequestBytes bytes, no NUL.
bool ValidRequestBytes(const std::string* bytes);

// The service name of the pre-release listener.
std::string PreServiceName();

// The team of `sig` when its identifier is exactly `expected` and the team
// is well formed ("^[A-Z0-9]{10}$").
std::optional<std::string> SigningTeamOf(const codesign::Signature& sig, std::string_view expected);
// The team of this program's own signature, as above.
std::optional<std::string> OwnSigningTeam(std::string_view expected);

}  // namespace keepawake

// The parsed object, or nothing when `bytes` is absent, longer than
// kMaxJSONBytes, not JSON or not a JSON object.
std::optional<nlohmann::json> quorGuardJSONDictionary(const std::string* bytes);

// The base requirement for a peer signed as `identifier` by `team`.
std::string quorGuardCodeRequirement(std::string_view identifier, std::string_view team);

// Puts `requirement` in force for the connection that `options` will
// activate: a peer whose signature does not satisfy it exchanges no message.
// 0 when in force; kRequireUnsupported on a system too old; kRequireInvalid
// for a text that is not one of the requirement forms.
std::int32_t quorGuardRequirePeer(ipc::ConnectionOptions& options, std::string_view requirement);

// {"status":{"supported","owned":false,"phase","reason","apps":[],
//  "network":"not-enabled","revision":0},"error":""}
nlohmann::json quorGuardStatusReply(keepawake::Phase phase, keepawake::Reason reason,
                                    bool supported);

// The reply to a request that cannot be dispatched, as JSON text.
std::string InvalidRequestReply();
// The reply to a request whose sender could not be identified for lack of
// resources (descriptors, memory): "short-of-resources", as JSON text.
std::string ShortOfResourcesReply();
