#include "keepawake/client/call.h"

#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/utf8.h"
#include "keepawake/client/cache.h"
#include "keepawake/client/hotspot.h"
#include "keepawake/client/json.h"
#include "keepawake/client/local.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/system_version.h"
#include "platform/ipc/errors.h"
#include "platform/queue/semaphore.h"

namespace keepawake::client {

namespace {

bool IsLegacy(const std::optional<std::string>& m) {
  return m == "legacy-status" || m == "legacy-recover" || m == "handoff" ||
         m == "handoff-prepare" || m == "handoff-abort";
}

bool IsLocal(const std::optional<std::string>& m) {
  return m == "apps" || m == "save-secret" || m == "request-location" || m == "network-status";
}

// The hotspot password is for the bridge alone: a request that would carry it
// to the daemon (which matches keys without regard to case) is not sent.
bool CarriesPassword(const Json& request) {
  for (const auto& [key, value] : request.items()) {
    if (base::EqualsIgnoringAsciiCase(key, "password")) return true;
  }
  return false;
}

Json KeptSecret(Bridge& b) {
  return ReplyWith(StatusOrEmpty(quorGuardCachedReply(b)), "invalid-request");
}

bool Supported(const Json& registration) { return StatusOf(registration).Supported; }

// Events of the persistent connection of generation g (on clientQueue).
void ConnectionEnded(Bridge& b, std::uint64_t g) {
  std::shared_ptr<const Json> cached;
  bool current;
  {
    base::MutexLock lock(b.client.clientLock);
    current = g == b.client.generation;
    if (current) quorGuardMarkDisconnected(b);
    cached = b.client.cachedReply;
  }
  // The phase is no longer "running": the activity ends, the hotspot stops.
  if (current && cached) quorGuardClientEffects(b, *cached, nullptr);
}

void StatusPushed(Bridge& b, std::uint64_t g, const ipc::Message& message) {
  const std::string* data = message.Find(kStatusKey);
  if (!data) return;
  std::optional<Json> reply = quorGuardJSONDictionary(data);
  quorGuardAcceptReply(b, reply ? &*reply : nullptr, nullptr, g);
}

// Opens the persistent connection.
bool OpenConnection(Bridge& b, const std::string& team) REQUIRES(b.client.clientLock) {
  b.client.generation += 1;
  b.client.lastRevision = 0;
  const std::uint64_t g = b.client.generation;
  const std::string name = PreServiceName();
  ipc::ConnectionOptions options;
  options.queue = b.client.clientQueue;
  if (!ClientPeerRequirement(options, team, b.platform.service_dir, name)) {
    b.client.connection.reset();
    return false;
  }
  std::weak_ptr<Bridge> weak = b.weak_from_this();
  options.on_message = [weak, g](const ipc::Message& m) {
    if (auto self = weak.lock()) StatusPushed(*self, g, m);
  };
  options.on_error = [weak, g](const base::Error&) {
    if (auto self = weak.lock()) ConnectionEnded(*self, g);
  };
  b.client.connection = ipc::Connection::Connect(b.platform.service_dir, name, std::move(options));
  return true;
}

// What one daemon call's reply handler leaves for its caller.
struct CallOutcome {
  platform::Semaphore done;
  std::optional<Json> reply;        // written before `done` is signalled
  bool short_of_resources = false;  // the daemon turned the connection away
};

Json DaemonCall(Bridge& b, std::string_view text, const Json& request,
                const std::optional<std::string>& method, const std::string& team,
                const Json& registration) {
  const bool mutating = method != "status";
  if (method == "start" && quorGuardEffectsInFlight(b))
    return ReplyWith(StatusOrEmpty(quorGuardCachedReply(b)), "operation-in-flight");
  std::uint64_t token = 0;
  if (mutating) {
    token = quorGuardBeginOperation(b);
    if (token == 0) return ReplyWith(StatusOrEmpty(quorGuardCachedReply(b)), "operation-in-flight");
  }
  std::shared_ptr<ipc::Connection> conn;
  std::uint64_t gen;
  {
    base::MutexLock lock(b.client.clientLock);
    if (!b.client.connection && !OpenConnection(b, team)) {
      if (mutating && b.client.currentOperation == token) b.client.operationInFlight = false;
      return ReplyWith(StatusOrEmpty(registration), "invalid-code-requirement");
    }
    conn = b.client.connection;
    gen = b.client.generation;
  }

  ipc::Message message;
  message.Set(std::string(kRequestKey), std::string(text));
  auto outcome = std::make_shared<CallOutcome>();
  auto handler = [weak = b.weak_from_this(), request, outcome, gen, token,
                  mutating](base::Result<ipc::Message> result) {
    if (result.Ok()) {
      const std::string* data = result->Find(kResponseKey);
      if (data) outcome->reply = quorGuardJSONDictionary(data);
    } else {
      outcome->short_of_resources = result.Error().Is(ipc::ErrShortOfResources());
    }
    if (auto self = weak.lock()) {
      if (outcome->reply) quorGuardAcceptReply(*self, &*outcome->reply, &request, gen);
      if (mutating) quorGuardEndOperation(*self, token);
    }
    outcome->done.Signal();
  };
  if (base::Error err = conn->SendWithReply(message, handler); !err.Ok()) {
    // Never sent (the connection has ended): the handler is not called.
    b.client.clientQueue->Async([handler, err] { handler(err); });
  }

  if (!outcome->done.WaitFor(b.platform.reply_wait)) {
    // The token stays out until the reply or the connection's end returns it.
    Json status = StatusOrEmpty(quorGuardCachedReply(b));
    status["phase"] = Text(Phase::kError);
    status["reason"] = Text(Reason::kOperationUnverified);
    return ReplyWith(std::move(status), "operation-unverified");
  }
  Json result = quorGuardCachedReply(b);
  if (!result.is_object()) result = Json::object();
  if (!outcome->reply) {
    // Not a refusal: the daemon is there but cannot serve just now.
    result["error"] =
        outcome->short_of_resources ? "helper-short-of-resources" : "helper-unavailable";
  } else if (auto error = StringField(*outcome->reply, "error"); error && !error->empty()) {
    result["error"] = *error;
  }
  return quorGuardDecorateReply(b, result);
}

Json Register(Bridge& b, const Json& registration) {
  if (!b.platform.services->Register().Ok())
    return ReplyWith(StatusOrEmpty(registration), "helper-registration-failed");
  return quorGuardRegistrationReply(b);
}

}  // namespace

bool ClientPeerRequirement(ipc::ConnectionOptions& options, std::string_view team,
                           std::string_view service_dir, std::string_view service_name) {
  const std::string requirement = quorGuardCodeRequirement(kServiceName, team);
  if (quorGuardRequirePeer(options, requirement) != 0) return false;
  // An unprivileged process may not read a root process's executable. Such a
  // client accepts the daemon when it runs as root and its socket, in a
  // directory that only root may write, belongs to root: only the
  // administrator can have put it there.
  options.peer_check =
      [check = std::move(options.peer_check), dir = std::string(service_dir),
       name = std::string(service_name)](const ipc::PeerCredentials& peer) -> base::Error {
    base::Error err = check(peer);
    if (err.Ok()) return err;
    const int code = base::ErrnoOf(err);
    if ((code != EACCES && code != EPERM) || ::geteuid() == 0 || peer.uid != 0) return err;
    if (registration::PublishedStatus(dir, name) != registration::Status::kEnabled) return err;
    if (!peer.StillRunning()) return err;
    return {};
  };
  return true;
}

namespace {

// What the bridge sends at most: 65536 bytes of UTF-8.
bool SendableText(std::string_view text) {
  return text.size() <= kMaxRequestBytes && base::IsValidUtf8(text);
}

}  // namespace

std::optional<Json> quorGuardParseRequest(std::string_view text) {
  if (!SendableText(text)) return std::nullopt;
  const std::string bytes(text);
  return quorGuardJSONDictionary(&bytes);
}

Json quorGuardRegistrationReply(Bridge& b) {
  if (!SystemAtLeast(kServeRelease))
    return quorGuardStatusReply(Phase::kUnsupported, Reason::kMacos13Required, false);
  switch (b.platform.services->Status()) {
    case registration::Status::kNotRegistered:
      return quorGuardStatusReply(Phase::kNeedsRegistration, Reason::kHelperRegistrationRequired,
                                  true);
    case registration::Status::kEnabled:
      return quorGuardStatusReply(Phase::kOff, Reason::kNone, true);
    case registration::Status::kRequiresApproval:
      return quorGuardStatusReply(Phase::kNeedsApproval, Reason::kSystemApprovalRequired, true);
    default: return quorGuardStatusReply(Phase::kUnsupported, Reason::kHelperNotPackaged, false);
  }
}

namespace {

// A request that reached the bridge whole: `text` is what the daemon gets.
Json Route(Bridge& b, std::string_view text, const Json& request) {
  const std::optional<std::string> team = b.platform.signing_team();
  if (!team) return quorGuardStatusReply(Phase::kUnsupported, Reason::kSignedAppRequired, false);
  const Json registration = quorGuardRegistrationReply(b);
  // An absent or non-string method matches no name and ends in a daemon call.
  const std::optional<std::string> method = MethodOf(&request);

  if (method == "cached-status") return quorGuardDecorateReply(b, quorGuardCachedReply(b));
  if (IsLegacy(method)) {
    if (!SystemAtLeast(kServeRelease)) return registration;
    if (CarriesPassword(request)) return KeptSecret(b);
    return quorGuardLegacyCall(b, request, *team, registration);
  }
  if (!Supported(registration)) return registration;
  if (method == "register") return Register(b, registration);
  if (method == "approval-settings") {
    // The reply is the registration state whether or not the pane opened.
    (void)b.platform.services->OpenApprovalSettings();
    return registration;
  }
  if (IsLocal(method)) return quorGuardLocalOperation(b, request);
  if (StatusOf(registration).Phase != Phase::kOff) return registration;
  if (CarriesPassword(request)) return KeptSecret(b);
  return DaemonCall(b, text, request, method, *team, registration);
}

}  // namespace

Json InvalidRequestAnswer() {
  return Json{{"error", "invalid-request"}, {"status", Json{{"apps", Json::array()}}}};
}

Json quorGuardClientCall(Bridge& b, std::string_view text) {
  const std::optional<Json> request = quorGuardParseRequest(text);
  if (!request) return InvalidRequestAnswer();
  return Route(b, text, *request);
}

Json ClientCall(Bridge& b, const Json& request) {
  if (!request.is_object()) return InvalidRequestAnswer();
  const std::string text = request.dump();
  if (!SendableText(text)) return InvalidRequestAnswer();
  return Route(b, text, request);
}

}  // namespace keepawake::client
