// Calls that take a fresh connection to the plain service, which admits a
// client whatever its version: "legacy-status" and "legacy-recover" (sent as
// "status" and "recover") and the three handoff methods.
#include <unistd.h>

#include "keepawake/client/cache.h"
#include "keepawake/client/call.h"
#include "keepawake/client/json.h"
#include "keepawake/protocol/service_protocol.h"
#include "platform/queue/semaphore.h"

namespace keepawake::client {

// One legacy call, held by its caller while it waits and by `legacyAttempt`
// while a state-changing one is still owed its reply after its caller gave
// up. The attempt owns its connection, so that connection's handlers only
// look it up: held there, it would hold itself, and outlive the bridge.
struct QuorLegacyAttempt {
  // Guarded by clientLock:
  std::shared_ptr<ipc::Connection> connection;
  bool finished = false;
  std::optional<Json> holder;
  // Fixed at the start:
  std::uint64_t operation = 0;  // 0 for "legacy-status"
  Json request;
  std::uint64_t gen = 0;
  bool mutating = false;
  platform::Semaphore done;
};

namespace {

void AcceptLegacyReply(Bridge& b, const std::optional<Json>& reply, const Json& request,
                       std::uint64_t gen) {
  const std::optional<std::string> method = MethodOf(&request);
  if (method == "legacy-status" || method == "handoff-prepare") return;
  if (!reply) return;
  const Phase phase = StatusOf(*reply).Phase;
  bool known = false;
  for (Phase p : kKnownPhases) known = known || phase == p;
  if (!known) return;
  quorGuardAcceptReply(b, &*reply, &request, gen);
}

// The one completion of an attempt (on clientQueue); later ones do nothing.
void FinishLegacy(Bridge& b, const std::shared_ptr<QuorLegacyAttempt>& attempt,
                  const std::optional<Json>& reply) {
  std::shared_ptr<ipc::Connection> conn;
  {
    base::MutexLock lock(b.client.clientLock);
    if (attempt->finished) return;
    attempt->finished = true;
    attempt->holder = reply;
    if (b.client.legacyAttempt == attempt) b.client.legacyAttempt.reset();
    conn = std::move(attempt->connection);
  }
  if (attempt->mutating) AcceptLegacyReply(b, reply, attempt->request, attempt->gen);
  quorGuardEndOperation(b, attempt->operation);
  // Its error event comes after this and finds the attempt finished.
  if (conn) conn->Cancel();
  attempt->done.Signal();
}

Json Rewritten(const Json& request) {
  Json copy = request;
  const std::optional<std::string> method = MethodOf(&request);
  if (method == "legacy-status") copy["method"] = "status";
  if (method == "legacy-recover") copy["method"] = "recover";
  return copy;
}

}  // namespace

Json quorGuardLegacyCall(Bridge& b, const Json& request, const std::string& team,
                         const Json& registration) {
  const bool mutating = MethodOf(&request) != "legacy-status";
  std::uint64_t token = 0;
  if (mutating) {
    token = quorGuardBeginOperation(b);
    if (token == 0) return ReplyWith(StatusOrEmpty(quorGuardCachedReply(b)), "operation-in-flight");
  }
  auto attempt = std::make_shared<QuorLegacyAttempt>();
  attempt->operation = token;
  attempt->request = request;
  attempt->mutating = mutating;

  const std::string name(kServiceName);
  ipc::ConnectionOptions options;
  options.queue = b.client.clientQueue;
  if (!ClientPeerRequirement(options, team, b.platform.service_dir, name)) {
    quorGuardEndOperation(b, token);
    return ReplyWith(StatusOrEmpty(registration), "invalid-code-requirement");
  }
  {
    base::MutexLock lock(b.client.clientLock);
    if (mutating) b.client.legacyAttempt = attempt;
    attempt->gen = b.client.generation;
  }
  std::weak_ptr<Bridge> weak = b.weak_from_this();
  std::weak_ptr<QuorLegacyAttempt> owed = attempt;
  options.on_error = [weak, owed](const base::Error&) {
    auto self = weak.lock();
    auto a = owed.lock();
    if (self && a) FinishLegacy(*self, a, std::nullopt);
  };
  auto conn = ipc::Connection::Connect(b.platform.service_dir, name, std::move(options));
  {
    base::MutexLock lock(b.client.clientLock);
    if (!attempt->finished) attempt->connection = conn;
  }

  ipc::Message message;
  message.Set(std::string(kRequestKey), Rewritten(request).dump());
  auto handler = [weak, owed](base::Result<ipc::Message> result) {
    auto self = weak.lock();
    auto a = owed.lock();
    if (!self || !a) return;
    std::optional<Json> reply;
    if (result.Ok()) reply = quorGuardJSONDictionary(result->Find(kResponseKey));
    FinishLegacy(*self, a, reply);
  };
  if (base::Error err = conn->SendWithReply(message, handler); !err.Ok())
    b.client.clientQueue->Async([handler, err] { handler(err); });

  if (!attempt->done.WaitFor(b.platform.reply_wait)) {
    // A status read is given up; a state-changing attempt stays open until
    // the daemon answers or the connection fails.
    if (!mutating) conn->Cancel();
    return ReplyWith(StatusOrEmpty(registration), "operation-unverified");
  }
  base::MutexLock lock(b.client.clientLock);
  if (attempt->holder) return *attempt->holder;
  return ReplyWith(StatusOrEmpty(registration), "operation-unverified");
}

}  // namespace keepawake::client
