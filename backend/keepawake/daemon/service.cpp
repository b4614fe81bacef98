#include "keepawake/daemon/service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "base/ascii.h"
#include "keepawake/engine/lease_log.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/process_identity.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"
#include "keepawake/protocol/system_version.h"
#include "platform/codesign/requirement.h"
#include "platform/ipc/errors.h"
#include "platform/queue/semaphore.h"
#include "sysbus/libsystemd.h"

namespace keepawake::daemon {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(1);

bool IsActive(Phase phase) {
  return phase == Phase::kRunning || phase == Phase::kStarting || phase == Phase::kEnding ||
         phase == Phase::kRecoveryNeeded;
}

// A text a client could read as a JSON object: valid UTF-8 within the size
// limit. Only such a reply or push moves the timer or records a session.
bool Readable(const std::string& text) { return text.size() <= kMaxJSONBytes && IsUtf8(text); }

// The peer identity the engine sees. The kernel named the peer when it
// connected; its start time counts only while that process still runs, so a
// reused process id is never recorded. The error when procfs could not be
// read for lack of resources: nothing is recorded, the next request tries
// again.
base::Error RecordIdentity(QuorGuardConnection& entry) {
  entry.uid = entry.peer.uid;
  entry.pid = entry.peer.pid;
  entry.start = 0;
  if (entry.pid <= 0) return {};
  base::Result<std::uint64_t> start = ProcessStart(entry.pid);
  if (!start.Ok())
    return ipc::IsShortOfResources(start.Error())
               ? base::Wrap("reading the client's process: ", start.Error())
               : base::Error{};
  if (entry.peer.StillRunning()) entry.start = *start;
  return {};
}

// A posted wish as one word: the revision above, whether the timer is wanted
// in the lowest bit (revisions count snapshots; 63 bits never run out).
std::uint64_t PostedMark(std::uint64_t revision, bool wanted) {
  return revision << 1 | (wanted ? 1 : 0);
}
std::uint64_t MarkRevision(std::uint64_t mark) { return mark >> 1; }
bool MarkWanted(std::uint64_t mark) { return (mark & 1) != 0; }

engine::Peer PeerOf(const QuorGuardConnection& entry) {
  return engine::Peer{entry.uid, entry.pid, entry.start, entry.pre};
}

void SendResponse(const ipc::Replier& replier, std::string response) {
  ipc::Message reply;
  reply.Set(std::string(kResponseKey), std::move(response));
  // A connection that has ended meanwhile reports that through its own error event.
  (void)replier.Send(reply);
}

}  // namespace

// MAJOR.MINOR.PATCH, then "-pre.N" or "-beta.N" or nothing; every number
// one or more ASCII digits.
bool ServableVersion(const std::string& version) {
  std::string_view rest = version;
  auto number = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && base::IsAsciiDigit(rest[n])) ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  auto take = [&rest](std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  };
  if (!number() || !take(".") || !number() || !take(".") || !number()) return false;
  if (rest.empty()) return true;
  return (take("-pre.") || take("-beta.")) && number() && rest.empty();
}

std::optional<TickWish> TickWishOf(const Snapshot& status) {
  const bool active = IsActive(status.Phase);
  if (!active && status.Phase != Phase::kOff) return std::nullopt;
  return TickWish{active && status.Reason != Reason::kManualRecoveryRequired, status.Revision};
}

bool TakeTickWish(std::uint64_t& applied, const TickWish& wish) {
  // Late or reordered statuses never undo a newer one.
  if (wish.revision == 0 || wish.revision <= applied) return false;
  applied = wish.revision;
  return true;
}

void quorGuardRememberSession(QuorGuardConnection& entry, std::string_view method,
                              const Reply& response) {
  if (method != "start" || !response.Error.empty()) return;
  if (!response.Status.Owned || response.Status.Phase != Phase::kRunning) return;
  entry.sessionID = response.Status.SessionID;
}

Service::Service()
    : serverQueue(ipc::CreateIoQueue(std::string(kServerQueueName))),
      shortage_(keepawake::engine::LogLine, base::DefaultClock()) {}

void Service::TurnAway(const std::shared_ptr<ipc::Connection>& conn, const base::Error& why) {
  conn->TurnAway(why);
  shortage_.Note(why);
}

void Service::Forget(const QuorGuardConnection* entry) {
  std::erase_if(connectionList, [&](const auto& e) { return e.get() == entry; });
}

void Service::HandleRequest(const std::shared_ptr<QuorGuardConnection>& entry,
                            const ipc::Message& message, const ipc::Replier& replier) {
  if (entry->dead) return;
  const std::string* request = message.Find(kRequestKey);
  if (!ValidRequestBytes(request)) {
    SendResponse(replier, InvalidRequestReply());
    return;
  }
  if (entry->start == 0) {
    if (base::Error err = RecordIdentity(*entry); !err.Ok()) {
      shortage_.Note(err);
      SendResponse(replier, ShortOfResourcesReply());
      return;
    }
  }
  // Root clients and peers that cannot be named never reach the engine.
  if (entry->uid == 0 || entry->pid < 2 || entry->start == 0) return;

  EngineSide::Answer answer = engine_->quorGuardDispatch(*request, PeerOf(*entry));
  if (Readable(answer.reply.text)) {
    quorGuardObserveStatus(answer.reply.record);
    quorGuardRememberSession(*entry, answer.method, answer.reply.record);
  }
  SendResponse(replier, std::move(answer.reply.text));
}

void Service::HandleEnd(const std::shared_ptr<QuorGuardConnection>& entry) {
  if (entry->dead) return;
  entry->dead = true;
  Forget(entry.get());
  engine_->quorGuardDisconnect(PeerOf(*entry), entry->sessionID.value_or(""));
  // No event follows the first error; dropping the connection lets the entry go.
  entry->connection.reset();
}

void Service::Accept(bool pre_listener, const std::string& requirement,
                     const std::shared_ptr<ipc::Connection>& conn,
                     const ipc::PeerCredentials& creds) {
  if (connectionList.size() >= kMaxConnections) {
    TurnAway(conn, base::Error::New("all " + std::to_string(kMaxConnections) +
                                    " client connections are in use"));
    return;
  }
  std::shared_ptr<QuorGuardConnection> entry;
  try {
    entry = std::make_shared<QuorGuardConnection>();
  } catch (const std::bad_alloc&) {
    TurnAway(conn, base::Error::New("no memory for a connection"));
    return;
  }
  entry->connection = conn;
  entry->pre = pre_listener && preReleaseBuild;
  entry->peer = creds;
  connectionList.push_back(entry);

  ipc::ConnectionOptions options;
  options.queue = serverQueue;
  if (quorGuardRequirePeer(options, requirement) != 0) {
    Forget(entry.get());
    conn->Cancel();
    entry->connection.reset();
    return;
  }
  options.on_message = [](const ipc::Message&) {};  // only requests that expect a reply are served
  options.on_request = [this, entry](const ipc::Message& m, const ipc::Replier& r) {
    HandleRequest(entry, m, r);
  };
  options.on_error = [this, entry](const base::Error& err) {
    // Its peer check could not run for lack of resources.
    if (err.Is(ipc::ErrShortOfResources())) shortage_.Note(err);
    HandleEnd(entry);
  };
  if (!conn->Activate(std::move(options)).Ok()) {
    Forget(entry.get());
    entry->connection.reset();
  }
}

void Service::quorGuardNotify(EncodedReply reply, const engine::Peer& to) {
  if (!Readable(reply.text)) return;
  quorGuardObserveStatus(reply.record);
  // A caller off the server queue (the tick) writes it from its own thread
  // when that queue is idle, rather than waking the I/O thread for it. On
  // the server queue itself, in the middle of a request, it is posted, so
  // that it follows the reply.
  serverQueue->RunOrAsync([this, bytes = std::move(reply.text), to] {
    for (const auto& entry : connectionList) {
      if (entry->dead || !entry->connection || entry->uid != to.UID || entry->pid != to.PID ||
          entry->start != to.Start)
        continue;
      ipc::Message push;
      push.Set(std::string(kStatusKey), bytes);
      // A failed send is that connection's own error event to report.
      (void)entry->connection->Send(push);
    }
  });
}

bool Service::Flush(std::chrono::milliseconds limit) {
  // Deliveries that were not written at once were posted before: the
  // server queue runs them first.
  auto done = std::make_shared<platform::Semaphore>();
  serverQueue->Async([done] { done->Signal(); });
  return done->WaitFor(limit);
}

bool NoteTickWish(std::atomic<std::uint64_t>& mark, const TickWish& wish) {
  const std::uint64_t mine = PostedMark(wish.revision, wish.wanted);
  std::uint64_t seen = mark.load();
  do {
    if (wish.revision <= MarkRevision(seen)) return false;
  } while (!mark.compare_exchange_weak(seen, mine));
  return MarkWanted(seen) != wish.wanted;
}

void Service::quorGuardObserveStatus(const Reply& reply) {
  auto wish = TickWishOf(reply.Status);
  // Every status has a new revision; posting only the wishes that change
  // the timer spares the main thread a wake-up per request.
  if (!wish || !NoteTickWish(posted_mark_, *wish)) return;
  platform::Queue::Main()->Async([this, wish = *wish] {
    if (TakeTickWish(appliedRevision, wish)) quorGuardSetTicking(wish.wanted);
  });
}

void Service::quorGuardSetTicking(bool on) {
  if (!on) {
    if (tickTimer) tickTimer->Stop();
    tickTimer.reset();
    return;
  }
  if (tickTimer) return;
  tickTimer = std::make_unique<platform::Timer>(platform::Queue::Main(),
                                                [this] { engine_->quorGuardTick(); });
  tickTimer->Start(kTickInterval, kTickInterval);
}

std::string Service::quorGuardServe(EngineSide& engine) {
  if (!SystemAtLeast(kServeRelease)) return "the system is older than the service needs";
  auto team = OwnSigningTeam(kDaemonIdentifier);
  if (!team) return "the program carries no signature with a team of its own";
  if (::geteuid() != 0) return "not running as root";
  const std::string version = engine.quorGuardAppVersion();
  if (!ServableVersion(version)) return "version \"" + version + "\" is not one the service serves";
  // The run loop needs the initial thread; a second service has nothing to serve.
  if (!platform::IsMainThread()) return "not on the initial thread";
  if (engine_) return "the service already runs";
  engine_ = &engine;
  preReleaseBuild = version.find("-pre.") != std::string::npos;

  const std::string base = quorGuardCodeRequirement(kClientIdentifier, *team);
  for (bool pre : {false, true}) {
    std::string requirement = pre ? base + codesign::VersionClause(version) : base;
    std::string name = pre ? PreServiceName() : std::string(kServiceName);
    ipc::ConnectionOptions probe;
    if (quorGuardRequirePeer(probe, requirement) != 0)
      return "the client requirement of service " + name + " was refused";
    auto listener = ipc::Listener::Listen(
        settings::ServiceDir(), name, serverQueue,
        [this, pre, requirement](const std::shared_ptr<ipc::Connection>& conn,
                                 const ipc::PeerCredentials& creds) {
          Accept(pre, requirement, conn, creds);
        },
        [this](const base::Error& why) { shortage_.Note(why); });
    if (!listener.Ok()) return "service " + name + ": " + listener.Error().Message();
    listeners_.push_back(std::move(*listener));
  }

  // Ticking until the first observed status says that no lease is active.
  quorGuardSetTicking(true);
  // Under systemd (Type=notify), `systemctl start` returns once clients can
  // connect; elsewhere there is nobody to tell and this does nothing.
  if (base::Error err = sysbus::NotifyReady(); !err.Ok())
    keepawake::engine::LogLine("systemd was not told that the service is ready: " + err.Message());
  platform::RunMain();
  return "the main run loop ended";
}

}  // namespace keepawake::daemon
