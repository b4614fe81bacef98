// One connection of the local message transport. Its events (messages,
// messages that expect a reply, and one final error) are delivered one at a
// time on its target queue. The first error event (the peer went away, an
// invalid frame, a refused peer, a peer that does not read, cancellation,
// a service that turned the connection away for lack of resources)
// is the last event; every reply handler is called exactly once, with the
// reply or with the error that ended the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "platform/ipc/message.h"
#include "platform/ipc/peer.h"
#include "platform/queue/queue.h"

namespace ipc {

class Core;

// Answers one message that expects a reply. Copies share the one answer; a
// request whose repliers all go without answering gets no reply.
class Replier {
 public:
  // An error when an answer was sent before or the connection has ended.
  base::Error Send(const Message& reply) const;

 private:
  friend class Core;
  struct State;
  explicit Replier(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using ReplyHandler = std::function<void(base::Result<Message>)>;
// A refusal (an error) ends the connection before any message is exchanged.
using PeerCheck = std::function<base::Error(const PeerCredentials&)>;

struct ConnectionOptions {
  std::shared_ptr<platform::Queue> queue;  // required: where events are delivered
  std::function<void(Message)> on_message;
  std::function<void(Message, Replier)> on_request;
  std::function<void(const base::Error&)> on_error;
  PeerCheck peer_check;  // optional; runs on `queue` first
};

class Connection {
 public:
  // Connects to the service `name` (a socket in `service_dir`). A missing
  // socket, a service that is not listening or a bad name end the connection
  // at once with an error event testable as ErrUnavailable(); never a hang.
  static std::shared_ptr<Connection> Connect(std::string_view service_dir, std::string_view name,
                                             ConnectionOptions options);

  // Cancels the connection quietly: from now on no event is delivered, not
  // even one already on its way; waiting reply handlers still get
  // ErrCanceled(), so they must not depend on what goes with this object.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a connection handed out by a listener; nothing is read from the
  // peer before. Once only.
  base::Error Activate(ConnectionOptions options);

  // Queues a message without reply. An error when the message breaks the
  // format's limits, the connection is not activated, or it has ended.
  base::Error Send(const Message& message);
  // Queues a message that expects a reply; `handler` is then called exactly
  // once on the target queue. On an error result here it is never called.
  base::Error SendWithReply(const Message& message, ReplyHandler handler);

  // Ends the connection: messages not yet delivered are dropped, waiting
  // reply handlers get ErrCanceled(), then the error event.
  void Cancel();

  // Ends a connection handed out by a listener, before it has opened (not
  // activated, or its peer still being checked), for lack of resources
  // (`why`): the peer is sent the turn-away message first, so that it can
  // tell this from a refusal; its own side ends with ErrShortOfResources()
  // (wrapping `why`). A peer check that fails for lack of resources
  // (IsShortOfResources) turns the connection away the same way.
  void TurnAway(const base::Error& why);

  // The peer as the kernel saw it; absent when the connection never came up.
  const std::optional<PeerCredentials>& Peer() const;

 private:
  friend class Listener;
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  static std::shared_ptr<Connection> FromAccepted(base::UniqueFd fd, PeerCredentials peer);

  std::shared_ptr<Core> core_;
};

}  // namespace ipc
