// The two C++ interfaces that join the daemon's service (listeners,
// connections, tick timer, status push) to its engine side (request entry and
// callbacks over the Engine). Each side is handed the other; there is no
// process-wide engine, and neither side reads a JSON text the other wrote.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "keepawake/engine/types.h"

namespace keepawake::daemon {

// A reply as it goes on the wire: the exact bytes, and the record they were
// written from, which is what the service reads (tick timer, session).
struct EncodedReply {
  std::string text;
  Reply record;
};

// The engine as the service reaches it. Safe from any thread; the engine's
// own lock serialises the calls.
class EngineSide {
 public:
  virtual ~EngineSide() = default;

  struct Answer {
    EncodedReply reply;
    std::string method;  // the decoded request's method; "" when it did not decode
  };
  // Decodes and dispatches one request of `peer`.
  virtual Answer quorGuardDispatch(std::string_view request, const engine::Peer& peer) = 0;
  // One monitoring tick, then a status push.
  virtual void quorGuardTick() = 0;
  // A connection of `peer` ended; `session_id` is the lease it started ("" if none).
  virtual void quorGuardDisconnect(const engine::Peer& peer, std::string_view session_id) = 0;
  // The daemon's version text.
  virtual std::string quorGuardAppVersion() = 0;
};

// The status push as the engine side reaches it.
class StatusPush {
 public:
  virtual ~StatusPush() = default;
  // Lets the tick timer follow `reply` and sends its bytes to every live
  // connection of `to` (user, process and start time; pre is not matched).
  // Returns without waiting for the delivery.
  virtual void quorGuardNotify(EncodedReply reply, const engine::Peer& to) = 0;
  // Waits, at most `limit`, until the pushes made before were handed to
  // their connections (written to the socket, or queued where the peer
  // reads slowly). False when the time ran out.
  virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

// The service as the daemon hands the process to it.
class Server : public StatusPush {
 public:
  // Publishes the services and runs the main loop for the rest of the
  // process, reaching the engine through `engine`. Returns only when serving
  // cannot be set up, with why in words.
  virtual std::string quorGuardServe(EngineSide& engine) = 0;
};

}  // namespace keepawake::daemon
