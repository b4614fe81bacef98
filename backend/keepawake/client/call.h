// The one entry point through which an application talks to the daemon:
// routing, registration, the persistent connection to the ".pre" service,
// and the legacy and handoff calls on fresh connections to the plain one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keepawake/client/bridge.h"

namespace keepawake::client {

// Answers one request (a JSON object as text); the reply is always an object
// with "status" and "error". Blocks for at most about the reply wait.
Json quorGuardClientCall(Bridge& b, std::string_view text);
// The same for a request already held as an object by a program that links
// the bridge (guardctl): it is not written out and read back in between, and
// the daemon gets its compact text, as if that text had been passed above.
Json ClientCall(Bridge& b, const Json& request);

// The answer to a request that is no JSON object, or too long to send.
Json InvalidRequestAnswer();

// The request object, or nothing: not UTF-8, longer than 65536 bytes, not
// JSON or not an object.
std::optional<Json> quorGuardParseRequest(std::string_view text);
// The daemon's registration as a default status reply.
Json quorGuardRegistrationReply(Bridge& b);

// The five methods that take a fresh connection to the plain service.
Json quorGuardLegacyCall(Bridge& b, const Json& request, const std::string& team,
                         const Json& registration);

// Connection options whose peer check admits only the daemon signed by
// `team`; false when the requirement cannot be put in force.
bool ClientPeerRequirement(ipc::ConnectionOptions& options, std::string_view team,
                           std::string_view service_dir, std::string_view service_name);

}  // namespace keepawake::client
