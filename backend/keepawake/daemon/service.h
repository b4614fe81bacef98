// The daemon's service: two listeners on the local transport, at most 32
// admitted client connections, each request handed to quorGuardDispatch on
// the serial server queue, and the one-second tick timer that follows the
// statuses passing through. quorGuardServe (guard_native.h) runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keepawake/daemon/daemon_native.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer.h"
#include "platform/queue/queue.h"

namespace keepawake::native {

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

// Process-wide state, made once by quorGuardServe and never torn down.
struct ServiceState {
  std::shared_ptr<platform::Queue> serverQueue;
  std::vector<std::shared_ptr<QuorGuardConnection>> connectionList;  // serverQueue only
  bool preReleaseBuild = false;
};

// The service's state; null until serving starts.
ServiceState* Service();

// What a status means for the tick timer: nothing for a phase the service
// does not know, else whether the timer is wanted and the status's revision.
struct TickWish {
  bool wanted = false;
  std::uint64_t revision = 0;
};
std::optional<TickWish> TickWishOf(const nlohmann::json& reply);
// The revision rule: applies `wish` when its revision is not 0 and newer than
// `applied` (which it then advances). True when the timer must follow it.
bool TakeTickWish(std::uint64_t& applied, const TickWish& wish);

// Lets the tick timer follow a reply or push (any thread; the change itself
// happens on the main queue).
void quorGuardObserveStatus(const nlohmann::json& reply);
// Switches the tick timer on or off; main thread only.
void quorGuardSetTicking(bool on);
// Records the session that a successful "start" on this connection created.
void quorGuardRememberSession(QuorGuardConnection& entry,
                              const std::optional<nlohmann::json>& request,
                              const std::optional<nlohmann::json>& response);

// Whether `version` is a version text the daemon serves under
// ("^[0-9]+\.[0-9]+\.[0-9]+(?:-(?:pre|beta)\.[0-9]+)?$").
bool ServableVersion(const std::string& version);

// What quorGuardServe runs (serve.cpp holds that entry alone, so that a test
// may replace the entry without this file's other definitions clashing).
void Serve();

}  // namespace keepawake::native
