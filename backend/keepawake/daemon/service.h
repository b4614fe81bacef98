// The daemon's service: two listeners on the local transport, at most 32
// admitted client connections, each request handed to the engine side on the
// serial server queue, the status push to a peer's connections, and the
// one-second tick timer that follows the statuses passing through. A client
// that cannot be served for lack of resources (descriptors, memory, a free
// connection) is told so (ipc::Connection::TurnAway) rather than refused,
// and the log says so once a minute while it lasts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keepawake/daemon/engine_side.h"
#include "keepawake/daemon/shortage_log.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer.h"
#include "platform/queue/queue.h"
#include "platform/queue/timer.h"

namespace keepawake::daemon {

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::string_view kServerQueueName = "com.korvan.quor.keepawake.server";

// One accepted client connection. Lives on the server queue.
struct QuorGuardConnection {
  std::shared_ptr<ipc::Connection> connection;  // cleared when the connection ends
  std::uint32_t uid = 0;                        // the peer identity, 0 until recorded
  std::int32_t pid = 0;
  std::uint64_t start = 0;
  bool dead = false;
  bool pre = false;  // came in on the pre service of a pre-release build
  std::optional<std::string> sessionID;
  ipc::PeerCredentials peer;  // as the kernel saw it when the connection was made
};

// What a status means for the tick timer: nothing for a phase the service
// does not know, else whether the timer is wanted and the status's revision.
struct TickWish {
  bool wanted = false;
  std::uint64_t revision = 0;
};
std::optional<TickWish> TickWishOf(const Snapshot& status);
// The revision rule: applies `wish` when its revision is not 0 and newer than
// `applied` (which it then advances). True when the timer must follow it.
bool TakeTickWish(std::uint64_t& applied, const TickWish& wish);
// Whether `wish` must go to the main queue at all, given `mark`, the newest
// wish seen so far (any thread). The main queue ends up following the newest
// wish's `wanted`, so a wish that is not the newest, or wants what the newest
// already wants, changes nothing there; it only advances the mark. A mark of
// 1 is revision 0 with the timer wanted (serving starts it).
bool NoteTickWish(std::atomic<std::uint64_t>& mark, const TickWish& wish);

// Records the session that a successful "start" on this connection created:
// the reply has no error, and the status is owned and running.
void quorGuardRememberSession(QuorGuardConnection& entry, std::string_view method,
                              const Reply& response);

// Whether `version` is a version text the daemon serves under
// ("^[0-9]+\.[0-9]+\.[0-9]+(?:-(?:pre|beta)\.[0-9]+)?$").
bool ServableVersion(const std::string& version);

// Made once for the process and never destroyed: connections and timers may
// still call into it while the process exits.
class Service final : public Server {
 public:
  Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string quorGuardServe(EngineSide& engine) override;
  void quorGuardNotify(EncodedReply reply, const engine::Peer& to) override;
  bool Flush(std::chrono::milliseconds limit) override;

  // Lets the tick timer follow a reply or push (any thread; the change
  // itself happens on the main queue, posted only when it changes the timer).
  void quorGuardObserveStatus(const Reply& reply);
  // Switches the tick timer on or off; main thread only.
  void quorGuardSetTicking(bool on);

 private:
  void Accept(bool pre_listener, const std::string& requirement,
              const std::shared_ptr<ipc::Connection>& conn, const ipc::PeerCredentials& creds);
  void HandleRequest(const std::shared_ptr<QuorGuardConnection>& entry, const ipc::Message& message,
                     const ipc::Replier& replier);
  void HandleEnd(const std::shared_ptr<QuorGuardConnection>& entry);
  // Ends `conn` for lack of resources, telling the client so, and logs it.
  void TurnAway(const std::shared_ptr<ipc::Connection>& conn, const base::Error& why);
  void Forget(const QuorGuardConnection* entry);

  // Set once by quorGuardServe before any listener or timer exists.
  EngineSide* engine_ = nullptr;
  bool preReleaseBuild = false;
  std::vector<std::shared_ptr<ipc::Listener>> listeners_;

  // Runs on the transport's I/O thread, so a request is read, answered and
  // written without a thread switch.
  const std::shared_ptr<platform::Queue> serverQueue;
  std::vector<std::shared_ptr<QuorGuardConnection>> connectionList;  // serverQueue only
  ShortageLog shortage_;                                             // serverQueue only

  // The newest wish seen (NoteTickWish); serving starts with the timer on.
  std::atomic<std::uint64_t> posted_mark_{1};
  // Main thread only.
  std::uint64_t appliedRevision = 0;
  std::unique_ptr<platform::Timer> tickTimer;
};

}  // namespace keepawake::daemon
