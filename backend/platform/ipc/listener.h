// The listening end of a service: a local stream socket at
// `<service directory>/<name>` that any local user may connect to. Each new
// connection goes, not yet activated, to the accept handler on the target
// queue together with the peer's credentials; the handler activates it (with
// its own peer check) or drops it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer.h"
#include "platform/queue/queue.h"

namespace ipc {

// A serial queue whose tasks run on the transport's own I/O thread: events of
// connections targeted at it arrive, and their replies leave, without a
// thread switch. Its tasks hold up every connection's I/O while they run.
std::shared_ptr<platform::Queue> CreateIoQueue(std::string name);

class Listener {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<Connection>, const PeerCredentials&)>;
  // Told on the target queue, each time, why a connection could not be
  // accepted or was turned away for lack of resources.
  using ShortageHandler = std::function<void(const base::Error&)>;

  // Sets up the directory and the socket (see BindService in service.h for
  // the rules) and starts accepting. Out of descriptors, it gives up a
  // descriptor it keeps in reserve to accept the waiting connections one at
  // a time and turn each away (Connection::TurnAway) rather than leave them
  // waiting unanswered; out of memory or buffers, it waits a moment and
  // tries again.
  static base::Result<std::shared_ptr<Listener>> Listen(std::string_view service_dir,
                                                        std::string_view name,
                                                        std::shared_ptr<platform::Queue> queue,
                                                        AcceptHandler handler,
                                                        ShortageHandler on_shortage = {});

  // Cancels.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting and removes the socket file if it is still ours.
  // Connections accepted before are not touched.
  void Cancel();

  const std::string& Path() const;

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ipc
