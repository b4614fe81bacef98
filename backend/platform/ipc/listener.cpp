#include "platform/ipc/listener.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/ipc/io.h"
#include "platform/ipc/service.h"

namespace ipc {

std::shared_ptr<platform::Queue> CreateIoQueue(std::string name) {
  return platform::Queue::CreateOn(std::move(name), IoLoop());
}

namespace {
// Accepts before the loop lets other work run.
constexpr int kAcceptBatch = 64;
// Out of descriptors or memory: wait before trying again rather than spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(BoundService b, std::shared_ptr<platform::Queue> q, AcceptHandler h)
      : bound(std::move(b)),
        queue(std::move(q)),
        handler(std::move(h)),
        acceptor(IoLoop()->context()),
        backoff(IoLoop()->context()) {}

  // On the I/O thread.
  void Wait() {
    acceptor.async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this()](const std::error_code& ec) {
                          if (!ec && !self->canceled) self->AcceptReady();
                        });
  }

  void AcceptReady() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          backoff.expires_after(kAcceptBackoff);
          backoff.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec && !self->canceled) self->Wait();
          });
          return;
        }
        break;  // EAGAIN: all taken
      }
      base::UniqueFd conn_fd(fd);
      auto peer = ReadPeerCredentials(conn_fd.get());
      if (!peer.ok()) continue;  // a peer we cannot name is not served
      auto conn = Connection::FromAccepted(std::move(conn_fd), *peer);
      queue->Async([self = shared_from_this(), conn, creds = std::move(*peer)] {
        if (!self->canceled) self->handler(conn, creds);
      });
    }
    Wait();
  }

  BoundService bound;
  const std::shared_ptr<platform::Queue> queue;
  const AcceptHandler handler;
  asio::local::stream_protocol::acceptor acceptor;  // I/O thread once running
  asio::steady_timer backoff;                       // I/O thread only
  std::atomic<bool> canceled{false};
  std::once_flag unlinked;
};

base::Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view service_dir,
                                                         std::string_view name,
                                                         std::shared_ptr<platform::Queue> queue,
                                                         AcceptHandler handler) {
  if (!queue || !handler) return base::Error::New("listener needs a queue and a handler");
  auto bound = BindService(service_dir, name);
  if (!bound.ok()) return bound.error();
  int fd = bound->socket.get();
  auto state = std::make_shared<State>(std::move(*bound), std::move(queue), std::move(handler));
  std::error_code ec;
  state->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    UnlinkService(state->bound);
    return base::Error::New("register socket " + state->bound.path + ": " + ec.message());
  }
  state->bound.socket.Release();  // the acceptor owns it now
  asio::post(IoLoop()->context(), [state] { state->Wait(); });
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() { Cancel(); }

void Listener::Cancel() {
  state_->canceled = true;
  std::call_once(state_->unlinked, [&] { UnlinkService(state_->bound); });
  asio::post(IoLoop()->context(), [state = state_] {
    std::error_code ignored;
    state->backoff.cancel();
    state->acceptor.close(ignored);
  });
}

const std::string& Listener::path() const { return state_->bound.path; }

}  // namespace ipc
