#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/ipc/io.h"
#include "platform/ipc/service.h"
#include "platform/ipc/wire.h"

namespace ipc {

std::shared_ptr<platform::Queue> CreateIoQueue(std::string name) {
  return platform::Queue::CreateOn(std::move(name), IoLoop());
}

namespace {
// Accepts before the loop lets other work run.
constexpr int kAcceptBatch = 64;
// Out of descriptors or memory: wait before trying again rather than spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// The descriptor a listener keeps so that, when the process has none left,
// it can still accept a connection to say why it is not served.
base::UniqueFd Reserve() { return base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Descriptors that connections never take: the process's own work (its
// journal, its child processes, reading procfs for a peer check) must not
// fail because clients hold every descriptor.
constexpr int kHeadroom = 12;

// Why an accepted descriptor is one too many, or "" when there is room.
// Descriptors are numbered lowest free first, so its number is about how
// many are open.
std::string Crowded(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  if (static_cast<rlim_t>(fd) + kHeadroom < limit.rlim_cur) return "";
  return "descriptor " + std::to_string(fd) + " of at most " + std::to_string(limit.rlim_cur) +
         ": the last " + std::to_string(kHeadroom) + " are kept for the service's own work";
}

void SendTurnAway(int fd) {
  const std::string& frame = TurnAwayFrame();
  (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(BoundService b, std::shared_ptr<platform::Queue> q, AcceptHandler h, ShortageHandler s)
      : bound(std::move(b)),
        queue(std::move(q)),
        handler(std::move(h)),
        on_shortage(std::move(s)),
        acceptor(IoLoop()->Context()),
        backoff(IoLoop()->Context()),
        reserve(Reserve()) {}

  void Shortage(base::Error why) {
    if (!on_shortage) return;
    queue->Async([self = shared_from_this(), why = std::move(why)] {
      if (!self->canceled) self->on_shortage(why);
    });
  }

  // Out of descriptors: the reserve one takes the next waiting connection,
  // which is told why and closed. 0 when one was turned away, else the
  // accept's errno (EAGAIN: none was waiting), EMFILE without a reserve.
  int TurnAwayOne() {
    if (!reserve.Valid()) reserve = Reserve();
    if (!reserve.Valid()) return EMFILE;
    reserve.Reset();
    base::UniqueFd conn(
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    const int code = conn.Valid() ? 0 : errno;
    if (conn.Valid()) {
      SendTurnAway(conn.Get());
      conn.Reset();
    }
    reserve = Reserve();
    return code;
  }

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
        int code = errno;
        if (code == EINTR || code == ECONNABORTED) continue;
        if (code == EMFILE || code == ENFILE) {
          Shortage(base::Errno(code, "accept"));
          const int again = TurnAwayOne();
          if (again == 0) continue;
          if (again == EAGAIN || again == EWOULDBLOCK) break;  // none left waiting
          code = again;
        }
        if (code == ENOBUFS || code == ENOMEM) Shortage(base::Errno(code, "accept"));
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
          backoff.expires_after(kAcceptBackoff);
          backoff.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec && !self->canceled) self->Wait();
          });
          return;
        }
        break;  // EAGAIN: all taken
      }
      base::UniqueFd conn_fd(fd);
      if (std::string crowded = Crowded(fd); !crowded.empty()) {
        SendTurnAway(fd);
        Shortage(base::Error::New(crowded));
        continue;
      }
      auto peer = ReadPeerCredentials(conn_fd.Get());
      if (!peer.Ok()) continue;  // a peer we cannot name is not served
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
  const ShortageHandler on_shortage;
  asio::local::stream_protocol::acceptor acceptor;  // I/O thread once running
  asio::steady_timer backoff;                       // I/O thread only
  base::UniqueFd reserve;                           // I/O thread once running
  std::atomic<bool> canceled{false};
  std::once_flag unlinked;
};

base::Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view service_dir,
                                                         std::string_view name,
                                                         std::shared_ptr<platform::Queue> queue,
                                                         AcceptHandler handler,
                                                         ShortageHandler on_shortage) {
  if (!queue || !handler) return base::Error::New("listener needs a queue and a handler");
  auto bound = BindService(service_dir, name);
  if (!bound.Ok()) return bound.Error();
  int fd = bound->socket.Get();
  auto state = std::make_shared<State>(std::move(*bound), std::move(queue), std::move(handler),
                                       std::move(on_shortage));
  std::error_code ec;
  state->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    UnlinkService(state->bound);
    return base::Error::New("register socket " + state->bound.path + ": " + ec.message());
  }
  state->bound.socket.Release();  // the acceptor owns it now
  asio::post(IoLoop()->Context(), [state] { state->Wait(); });
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() { Cancel(); }

void Listener::Cancel() {
  state_->canceled = true;
  std::call_once(state_->unlinked, [&] { UnlinkService(state_->bound); });
  asio::post(IoLoop()->Context(), [state = state_] {
    std::error_code ignored;
    state->backoff.cancel();
    state->acceptor.close(ignored);
  });
}

const std::string& Listener::Path() const { return state_->bound.path; }

}  // namespace ipc
