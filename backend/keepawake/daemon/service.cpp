#include "keepawake/daemon/service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/protocol/process_identity.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"
#include "keepawake/protocol/system_version.h"
#include "platform/codesign/requirement.h"
#include "platform/ipc/listener.h"
#include "platform/queue/timer.h"

namespace keepawake::native {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(1);

std::atomic<ServiceState*> service{nullptr};

// Main thread only.
std::uint64_t appliedRevision = 0;
std::unique_ptr<platform::Timer>& TickTimer() {
  static auto* timer = new std::unique_ptr<platform::Timer>();
  return *timer;
}

// Held for the life of the process.
std::vector<std::shared_ptr<ipc::Listener>>& Listeners() {
  static auto* listeners = new std::vector<std::shared_ptr<ipc::Listener>>();
  return *listeners;
}

void Forget(ServiceState& s, const QuorGuardConnection* entry) {
  std::erase_if(s.connectionList, [&](const auto& e) { return e.get() == entry; });
}

// The peer identity the engine sees. The kernel named the peer when it
// connected; its start time counts only while that process still runs, so a
// reused process id is never recorded.
void RecordIdentity(QuorGuardConnection& entry) {
  entry.uid = entry.peer.uid;
  entry.pid = entry.peer.pid;
  std::uint64_t start = entry.pid > 0 ? quorGuardProcessStart(entry.pid) : 0;
  if (start != 0 && !entry.peer.StillRunning()) start = 0;
  entry.start = start;
}

void SendResponse(const ipc::Replier& replier, std::string response) {
  ipc::Message reply;
  reply.Set(std::string(kResponseKey), std::move(response));
  // A connection that has ended meanwhile reports that through its own error event.
  (void)replier.Send(reply);
}

void HandleRequest(const std::shared_ptr<QuorGuardConnection>& entry, const ipc::Message& message,
                   const ipc::Replier& replier) {
  if (entry->dead) return;
  const std::string* request = message.Find(kRequestKey);
  if (!ValidRequestBytes(request)) {
    SendResponse(replier, quorGuardInvalidRequestReply());
    return;
  }
  if (entry->start == 0) RecordIdentity(*entry);
  // Root clients and peers that cannot be named never reach the engine.
  if (entry->uid == 0 || entry->pid < 2 || entry->start == 0) return;

  const auto requestDict = quorGuardJSONDictionary(request);
  char* out =
      quorGuardDispatch(request->c_str(), entry->uid, entry->pid, entry->start, entry->pre ? 1 : 0);
  if (!out) return;
  std::string response(out);
  std::free(out);
  if (const auto responseDict = quorGuardJSONDictionary(&response)) {
    quorGuardObserveStatus(*responseDict);
    quorGuardRememberSession(*entry, requestDict, responseDict);
  }
  SendResponse(replier, std::move(response));
}

void HandleEnd(ServiceState& s, const std::shared_ptr<QuorGuardConnection>& entry) {
  if (entry->dead) return;
  entry->dead = true;
  Forget(s, entry.get());
  const std::string session = entry->sessionID.value_or("");
  quorGuardDisconnect(entry->uid, entry->pid, entry->start, entry->pre ? 1 : 0, session.c_str());
  // No event follows the first error; dropping the connection lets the entry go.
  entry->connection.reset();
}

void Accept(ServiceState& s, bool preListener, const std::string& requirement,
            std::shared_ptr<ipc::Connection> conn, const ipc::PeerCredentials& creds) {
  if (s.connectionList.size() >= kMaxConnections) {
    conn->Cancel();
    return;
  }
  auto entry = std::make_shared<QuorGuardConnection>();
  entry->connection = conn;
  entry->pre = preListener && s.preReleaseBuild;
  entry->peer = creds;
  s.connectionList.push_back(entry);

  ipc::ConnectionOptions options;
  options.queue = s.serverQueue;
  if (quorGuardRequirePeer(options, requirement) != 0) {
    Forget(s, entry.get());
    conn->Cancel();
    entry->connection.reset();
    return;
  }
  options.on_message = [](ipc::Message) {};  // only requests that expect a reply are served
  options.on_request = [entry](ipc::Message m, ipc::Replier r) { HandleRequest(entry, m, r); };
  options.on_error = [&s, entry](const base::Error&) { HandleEnd(s, entry); };
  if (conn->Activate(std::move(options))) {
    Forget(s, entry.get());
    entry->connection.reset();
  }
}

std::uint64_t RevisionOf(const nlohmann::json& status) {
  auto it = status.find("revision");
  if (it == status.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string TextAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ServiceState* Service() { return service.load(); }

bool ServableVersion(const std::string& version) {
  static const std::regex pattern(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-(?:pre|beta)\.[0-9]+)?$)");
  return std::regex_match(version, pattern);
}

std::optional<TickWish> TickWishOf(const nlohmann::json& reply) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = reply.find("status");
  const nlohmann::json& status = it != reply.end() && it->is_object() ? *it : empty;
  const std::string phase = TextAt(status, "phase");
  const bool active =
      phase == "running" || phase == "starting" || phase == "ending" || phase == "recovery-needed";
  if (!active && phase != "off") return std::nullopt;
  return TickWish{active && TextAt(status, "reason") != "manual-recovery-required",
                  RevisionOf(status)};
}

bool TakeTickWish(std::uint64_t& applied, const TickWish& wish) {
  // Late or reordered statuses never undo a newer one.
  if (wish.revision == 0 || wish.revision <= applied) return false;
  applied = wish.revision;
  return true;
}

void quorGuardObserveStatus(const nlohmann::json& reply) {
  auto wish = TickWishOf(reply);
  if (!wish) return;
  platform::Queue::Main()->Async([wish = *wish] {
    if (TakeTickWish(appliedRevision, wish)) quorGuardSetTicking(wish.wanted);
  });
}

void quorGuardSetTicking(bool on) {
  auto& timer = TickTimer();
  if (!on) {
    if (timer) timer->Stop();
    timer.reset();
    return;
  }
  if (timer) return;
  timer = std::make_unique<platform::Timer>(platform::Queue::Main(), [] { quorGuardTick(); });
  timer->Start(kTickInterval, kTickInterval);
}

void quorGuardRememberSession(QuorGuardConnection& entry,
                              const std::optional<nlohmann::json>& request,
                              const std::optional<nlohmann::json>& response) {
  if (!request || !response || TextAt(*request, "method") != "start") return;
  auto error = response->find("error");
  if (error != response->end() && !(error->is_string() && error->get<std::string>().empty()))
    return;
  auto status = response->find("status");
  if (status == response->end() || !status->is_object()) return;
  auto owned = status->find("owned");
  if (owned == status->end() || !owned->is_boolean() || !owned->get<bool>()) return;
  if (TextAt(*status, "phase") != "running") return;
  auto session = status->find("sessionId");
  if (session == status->end() || !session->is_string()) return;
  entry.sessionID = session->get<std::string>();
}

void Serve() {
  auto failed = [](std::string why) { SetServeFailure(std::move(why)); };
  if (!SystemAtLeast(kServeRelease)) return failed("the system is older than the service needs");
  auto team = OwnSigningTeam(kDaemonIdentifier);
  if (!team) return failed("the program carries no signature with a team of its own");
  if (::geteuid() != 0) return failed("not running as root");
  char* text = quorGuardAppVersion();
  if (!text) return failed("the version is unavailable");
  const std::string version(text);
  std::free(text);
  if (!ServableVersion(version))
    return failed("version \"" + version + "\" is not one the service serves");
  // The run loop needs the initial thread; a second service has nothing to serve.
  if (!platform::IsMainThread()) return failed("not on the initial thread");
  if (service.load()) return failed("the service already runs");

  auto* s = new ServiceState();  // lives until the process exits
  s->preReleaseBuild = version.find("-pre.") != std::string::npos;
  s->serverQueue = platform::Queue::Create(std::string(kServerQueueName));
  service.store(s);

  const std::string base = quorGuardCodeRequirement(kClientIdentifier, *team);
  for (bool pre : {false, true}) {
    std::string requirement = pre ? base + codesign::VersionClause(version) : base;
    std::string name = pre ? PreServiceName() : std::string(kServiceName);
    ipc::ConnectionOptions probe;
    if (quorGuardRequirePeer(probe, requirement) != 0)
      return failed("the client requirement of service " + name + " was refused");
    auto listener =
        ipc::Listener::Listen(keepawake::settings::ServiceDir(), name, s->serverQueue,
                              [s, pre, requirement](std::shared_ptr<ipc::Connection> conn,
                                                    const ipc::PeerCredentials& creds) {
                                Accept(*s, pre, requirement, std::move(conn), creds);
                              });
    if (!listener) return failed("service " + name + ": " + listener.error().message());
    Listeners().push_back(std::move(*listener));
  }

  // Ticking until the first observed status says that no lease is active.
  quorGuardSetTicking(true);
  platform::RunMain();
  failed("the main run loop ended");
}

}  // namespace keepawake::native
