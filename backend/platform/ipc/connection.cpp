#include "platform/ipc/connection.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "base/mutex.h"
#include "platform/ipc/errors.h"
#include "platform/ipc/io.h"
#include "platform/ipc/service.h"
#include "platform/ipc/wire.h"

namespace ipc {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes that may wait in either direction: queued for a peer that does not
// read, or read but not yet delivered to a queue that is busy. Room for two
// frames of the largest size.
constexpr std::size_t kMaxBuffered = 2 * (kLengthSize + kMaxFrameLength);

base::Error NotActivated() { return base::Error::New("connection is not activated"); }

// Reads of every connection go through one buffer of the I/O thread, and
// what a read brings is appended to that connection's input at once: an idle
// connection holds no read buffer. Not zero-filled, so only the pages that
// reads reach become resident.
char* ReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return buffer.get();
}

// Reads in a row on one connection before others get their turn.
constexpr int kReadsInARow = 4;

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(base::UniqueFd fd, std::optional<PeerCredentials> peer, bool accepted);

  base::Error Activate(ConnectionOptions options);
  base::Error Send(const Message& message);
  base::Error SendWithReply(const Message& message, ReplyHandler handler);
  base::Error Reply(std::uint64_t id, std::string frame);
  void Forget(std::uint64_t id);
  // Quietly: without the error event (the owner is going away).
  void Cancel(bool quietly);
  // Ends the connection with `err` unless it has ended already.
  void End(base::Error err);
  // Ends an accepted connection that is not open yet, telling the peer first
  // that it is turned away for lack of resources.
  void TurnAway(const base::Error& why);

  const std::optional<PeerCredentials>& Peer() const { return peer_; }
  const base::Error& InitError() const { return init_error_; }

 private:
  enum class Phase { kIdle, kChecking, kOpen, kEnded };
  struct Handlers {
    std::function<void(Message)> on_message;
    std::function<void(Message, Replier)> on_request;
    std::function<void(const base::Error&)> on_error;
  };

  // On the target queue.
  void RunCheck();
  bool Quiet() const { return delivery_ended_ || canceled_; }
  void Delivered(std::size_t size);
  // On the I/O thread.
  void Open();
  void ReadMore();
  void WaitReadable();
  // Takes in what one read brought; false when reading must stop.
  bool OnRead(const std::error_code& ec, std::size_t n);
  bool HandleInput();
  base::Error HandleFrame(Frame frame, std::size_t size);
  void WriteMore();
  void OnWritten(const std::error_code& ec);
  bool EnqueueLocked(std::string frame) REQUIRES(mu_);
  void PostEndLocked(std::vector<ReplyHandler> waiting) REQUIRES(mu_);

  const std::shared_ptr<platform::Loop> loop_;
  asio::local::stream_protocol::socket socket_;  // on the I/O thread once running
  const std::optional<PeerCredentials> peer_;
  // The service's end (from a listener), not the end that connected.
  const bool accepted_;
  base::Error init_error_;
  std::atomic<bool> canceled_{false};
  std::atomic<bool> silenced_{false};

  // I/O thread only.
  std::string input_;
  std::string output_;  // the frame being written

  // Target queue only (set up by Activate before the first event).
  Handlers handlers_;
  PeerCheck check_;
  bool delivery_ended_ = false;

  base::Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kIdle;
  bool activated_ GUARDED_BY(mu_) = false;
  std::shared_ptr<platform::Queue> queue_ GUARDED_BY(mu_);
  base::Error end_error_ GUARDED_BY(mu_);
  std::deque<std::string> outgoing_ GUARDED_BY(mu_);
  std::size_t outgoing_bytes_ GUARDED_BY(mu_) = 0;  // output_ included
  bool writing_ GUARDED_BY(mu_) = false;
  std::map<std::uint64_t, ReplyHandler> waiting_replies_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::set<std::uint64_t> unanswered_ GUARDED_BY(mu_);  // the peer's requests
  std::size_t undelivered_bytes_ GUARDED_BY(mu_) = 0;
  bool read_paused_ GUARDED_BY(mu_) = false;
};

struct Replier::State {
  State(std::weak_ptr<Core> c, std::uint64_t i) : core(std::move(c)), id(i) {}
  ~State() {
    if (!answered)
      if (auto c = core.lock()) c->Forget(id);
  }
  const std::weak_ptr<Core> core;
  const std::uint64_t id;
  std::atomic<bool> answered{false};
};

base::Error Replier::Send(const Message& reply) const {
  if (!state_) return base::Error::New("no request to answer");
  auto frame = EncodeFrame(FrameKind::kReply, state_->id, reply);
  if (!frame.Ok()) return frame.Error();
  if (state_->answered.exchange(true)) return base::Error::New("reply already sent");
  auto core = state_->core.lock();
  if (!core) return base::Error::New("connection ended");
  return core->Reply(state_->id, std::move(*frame));
}

Core::Core(base::UniqueFd fd, std::optional<PeerCredentials> peer, bool accepted)
    : loop_(IoLoop()), socket_(loop_->Context()), peer_(std::move(peer)), accepted_(accepted) {
  if (!fd.Valid()) return;
  std::error_code ec;
  socket_.assign(asio::local::stream_protocol(), fd.Get(), ec);
  if (ec)
    init_error_ = base::Error::New("register socket: " + ec.message());
  else
    fd.Release();
}

base::Error Core::Activate(ConnectionOptions options) {
  if (!options.queue) return base::Error::New("connection needs a target queue");
  base::MutexLock lock(mu_);
  if (activated_) return base::Error::New("connection already activated");
  activated_ = true;
  queue_ = std::move(options.queue);
  handlers_ = Handlers{std::move(options.on_message), std::move(options.on_request),
                       std::move(options.on_error)};
  check_ = std::move(options.peer_check);
  if (phase_ == Phase::kEnded) {
    PostEndLocked({});
  } else if (check_) {
    phase_ = Phase::kChecking;
    queue_->Async([self = shared_from_this()] { self->RunCheck(); });
  } else {
    asio::post(loop_->Context(), [self = shared_from_this()] { self->Open(); });
  }
  return {};
}

void Core::RunCheck() {
  {
    base::MutexLock lock(mu_);
    if (phase_ != Phase::kChecking) return;
  }
  base::Error err = peer_ ? check_(*peer_) : base::Error::New("peer credentials unknown");
  check_ = nullptr;
  if (!err.Ok()) {
    // A check that could not run for lack of resources judged nobody.
    if (accepted_ && IsShortOfResources(err))
      TurnAway(err);
    else
      End(Tagged(ErrPeerRefused(), err.Message(), err));
    return;
  }
  asio::post(loop_->Context(), [self = shared_from_this()] { self->Open(); });
}

void Core::Open() {
  bool write;
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kOpen;
    // What was sent before the connection came up goes out now.
    write = !writing_ && !outgoing_.empty();
    if (write) writing_ = true;
  }
  if (write) WriteMore();
  std::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    End(Tagged(ErrPeerGone(), "socket: " + ec.message()));
    return;
  }
  ReadMore();
}

// Reads until the socket has nothing more, then waits for it to become
// readable. A read that came back short took everything there was, so it
// ends the reading as a read that would block does: a wait started then
// completes for bytes that arrive at any time after that read, as the
// descriptor is re-armed when the wait starts.
void Core::ReadMore() {
  for (int i = 0; i < kReadsInARow; ++i) {
    std::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(ReadBuffer(), kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitReadable();
      return;
    }
    if (ec == asio::error::interrupted) continue;
    if (!OnRead(ec, n)) return;
    if (n < kReadChunk) {
      WaitReadable();
      return;
    }
  }
  asio::post(loop_->Context(), [self = shared_from_this()] {
    {
      base::MutexLock lock(self->mu_);
      if (self->phase_ == Phase::kEnded) return;
    }
    self->ReadMore();
  });
}

void Core::WaitReadable() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const std::error_code& ec) {
                       if (ec) {
                         self->OnRead(ec, 0);
                         return;
                       }
                       {
                         base::MutexLock lock(self->mu_);
                         if (self->phase_ == Phase::kEnded) return;
                       }
                       self->ReadMore();
                     });
}

bool Core::OnRead(const std::error_code& ec, std::size_t n) {
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return false;
  }
  if (ec) {
    End(ec == asio::error::eof ? ErrPeerGone() : Tagged(ErrPeerGone(), "read: " + ec.message()));
    return false;
  }
  input_.append(ReadBuffer(), n);
  if (!HandleInput()) return false;
  base::MutexLock lock(mu_);
  if (phase_ == Phase::kEnded) return false;
  if (undelivered_bytes_ >= kMaxBuffered) {
    // Resumed by Delivered() once the queue has caught up.
    read_paused_ = true;
    return false;
  }
  return true;
}

// Hands every complete frame on; false once the connection has ended.
bool Core::HandleInput() {
  base::Error err = TakeFrames(input_, [this](Frame frame, std::size_t size) {
    return HandleFrame(std::move(frame), size);
  });
  if (!err.Ok()) {
    End(err);
    return false;
  }
  if (input_.empty() && input_.capacity() > 4 * kReadChunk) std::string().swap(input_);
  return true;
}

base::Error Core::HandleFrame(Frame frame, std::size_t size) {
  // Declared before the lock: an event holding a Replier must never go
  // while mu_ is held.
  std::function<void(Core&)> event;
  platform::Queue* here = nullptr;
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return {};
    switch (frame.kind) {
      case FrameKind::kMessage:
        if (std::string reason; !accepted_ && IsTurnAway(frame.message, &reason))
          return Tagged(ErrShortOfResources(), reason);
        event = [m = std::move(frame.message)](Core& c) mutable {
          if (!c.Quiet() && c.handlers_.on_message) c.handlers_.on_message(std::move(m));
        };
        break;
      case FrameKind::kRequest:
        if (!unanswered_.insert(frame.id).second)
          return Tagged(ErrInvalidFrame(), "request id " + std::to_string(frame.id) + " reused");
        event = [m = std::move(frame.message), replier = Replier(std::make_shared<Replier::State>(
                                                   weak_from_this(), frame.id))](Core& c) mutable {
          if (!c.Quiet() && c.handlers_.on_request) c.handlers_.on_request(std::move(m), replier);
        };
        break;
      case FrameKind::kReply: {
        auto it = waiting_replies_.find(frame.id);
        if (it == waiting_replies_.end())
          return Tagged(ErrInvalidFrame(), "reply to unknown id " + std::to_string(frame.id));
        ReplyHandler handler = std::move(it->second);
        waiting_replies_.erase(it);
        // Replies are owed to their handlers whatever happens after.
        event = [h = std::move(handler), m = std::move(frame.message)](Core&) mutable {
          h(std::move(m));
        };
        break;
      }
      default: return Tagged(ErrInvalidFrame(), "unknown kind");
    }
    undelivered_bytes_ += size;
    // A target queue that runs on this thread and has nothing to do takes
    // the event at once; otherwise it goes behind what the queue has.
    // Decided under mu_, so that an end posted meanwhile still comes after.
    if (!queue_->TryAcquire()) {
      queue_->Async([self = shared_from_this(), size, event = std::move(event)] {
        event(*self);
        self->Delivered(size);
      });
      return {};
    }
    here = queue_.get();
  }
  event(*this);
  Delivered(size);
  here->Release();
  return {};
}

void Core::Delivered(std::size_t size) {
  base::MutexLock lock(mu_);
  undelivered_bytes_ -= size;
  if (read_paused_ && phase_ == Phase::kOpen && undelivered_bytes_ < kMaxBuffered) {
    read_paused_ = false;
    asio::post(loop_->Context(), [self = shared_from_this()] {
      {
        base::MutexLock lock(self->mu_);
        if (self->phase_ == Phase::kEnded) return;
      }
      self->ReadMore();
    });
  }
}

bool Core::EnqueueLocked(std::string frame) {
  if (outgoing_bytes_ + frame.size() > kMaxBuffered) return false;
  if (phase_ == Phase::kOpen && !writing_ && outgoing_.empty()) {
    // Nothing is ahead of it: written from this thread at once, as far as
    // the socket takes it without waiting, instead of waking the I/O thread.
    // The descriptor stays open while mu_ shows the connection open.
    ssize_t n =
        ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return true;
    // The rest, or a failure for the I/O thread's own write to report.
    if (n > 0) frame.erase(0, static_cast<std::size_t>(n));
  }
  outgoing_bytes_ += frame.size();
  outgoing_.push_back(std::move(frame));
  if (phase_ == Phase::kOpen && !writing_) {
    writing_ = true;
    asio::post(loop_->Context(), [self = shared_from_this()] { self->WriteMore(); });
  }
  return true;
}

void Core::WriteMore() {
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded || outgoing_.empty()) {
      writing_ = false;
      return;
    }
    output_ = std::move(outgoing_.front());
    outgoing_.pop_front();
  }
  asio::async_write(
      socket_, asio::buffer(output_),
      [self = shared_from_this()](const std::error_code& ec, std::size_t) { self->OnWritten(ec); });
}

void Core::OnWritten(const std::error_code& ec) {
  {
    // An ended connection's write completes when its socket closes, maybe
    // while the process exits and the error categories are gone: it does
    // nothing, as a read does.
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return;
    if (!ec) outgoing_bytes_ -= output_.size();
  }
  if (ec) {
    End(Tagged(ErrPeerGone(), "write: " + ec.message()));
    return;
  }
  std::string().swap(output_);
  WriteMore();
}

base::Error Core::Send(const Message& message) {
  auto frame = EncodeFrame(FrameKind::kMessage, 0, message);
  if (!frame.Ok()) return frame.Error();
  {
    base::MutexLock lock(mu_);
    if (!activated_) return NotActivated();
    if (phase_ == Phase::kEnded) return base::Wrap("connection ended: ", end_error_);
    if (EnqueueLocked(std::move(*frame))) return {};
  }
  base::Error err = ErrPeerNotReading();
  End(err);
  return err;
}

base::Error Core::SendWithReply(const Message& message, ReplyHandler handler) {
  if (!handler) return base::Error::New("reply handler required");
  std::uint64_t id;
  {
    base::MutexLock lock(mu_);
    if (!activated_) return NotActivated();
    id = next_id_++;
  }
  auto frame = EncodeFrame(FrameKind::kRequest, id, message);
  if (!frame.Ok()) return frame.Error();
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) {
      queue_->Async([h = std::move(handler), err = end_error_] { h(err); });
      return {};
    }
    waiting_replies_.emplace(id, std::move(handler));
    if (EnqueueLocked(std::move(*frame))) return {};
  }
  End(ErrPeerNotReading());  // the handler gets that error
  return {};
}

base::Error Core::Reply(std::uint64_t id, std::string frame) {
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return base::Wrap("connection ended: ", end_error_);
    if (unanswered_.erase(id) == 0) return base::Error::New("reply already sent");
    if (EnqueueLocked(std::move(frame))) return {};
  }
  base::Error err = ErrPeerNotReading();
  End(err);
  return err;
}

void Core::Forget(std::uint64_t id) {
  base::MutexLock lock(mu_);
  unanswered_.erase(id);
}

void Core::Cancel(bool quietly) {
  if (quietly) silenced_ = true;
  canceled_ = true;
  End(ErrCanceled());
}

void Core::End(base::Error err) {
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    end_error_ = std::move(err);
    std::vector<ReplyHandler> waiting;
    for (auto& [id, handler] : waiting_replies_) waiting.push_back(std::move(handler));
    waiting_replies_.clear();
    outgoing_.clear();
    outgoing_bytes_ = 0;
    unanswered_.clear();
    if (activated_) PostEndLocked(std::move(waiting));
  }
  asio::post(loop_->Context(), [self = shared_from_this()] {
    std::error_code ignored;
    self->socket_.close(ignored);
    // What the connection read and kept is of no use any more.
    std::string().swap(self->input_);
  });
}

void Core::TurnAway(const base::Error& why) {
  {
    base::MutexLock lock(mu_);
    if (phase_ == Phase::kEnded) return;
    // Nothing has been written before an accepted connection opens, so this
    // is the first frame the peer reads. One small frame into an empty
    // socket buffer: it does not wait.
    if (accepted_ && phase_ != Phase::kOpen) {
      const std::string& frame = TurnAwayFrame();
      (void)::send(socket_.native_handle(), frame.data(), frame.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  End(Tagged(ErrShortOfResources(), why.Message(), why));
}

void Core::PostEndLocked(std::vector<ReplyHandler> waiting) {
  queue_->Async([self = shared_from_this(), waiting = std::move(waiting), err = end_error_] {
    for (const ReplyHandler& h : waiting) h(err);
    if (!self->delivery_ended_) {
      self->delivery_ended_ = true;
      auto on_error = std::move(self->handlers_.on_error);
      // Let go of whatever the handlers hold (often this connection).
      self->handlers_ = Handlers{};
      self->check_ = nullptr;
      if (on_error && !self->silenced_) on_error(err);
    }
  });
}

std::shared_ptr<Connection> Connection::Connect(std::string_view service_dir, std::string_view name,
                                                ConnectionOptions options) {
  base::Error err;
  base::UniqueFd fd;
  std::optional<PeerCredentials> peer;
  auto path = ServiceSocketPath(service_dir, name);
  if (!path.Ok()) {
    err = Tagged(ErrUnavailable(), path.Error().Message(), path.Error());
  } else {
    fd = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->data(), path->size());
    // A local connect does not wait: it succeeds, or fails at once (EAGAIN
    // when the listener's backlog is full).
    if (!fd.Valid() ||
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      base::Error cause = base::Errno(errno, "connect", *path);
      err = Tagged(ErrUnavailable(), cause.Message(), cause);
    } else if (auto creds = ReadPeerCredentials(fd.Get()); !creds.Ok()) {
      err = Tagged(ErrUnavailable(), creds.Error().Message(), creds.Error());
    } else {
      peer = std::move(*creds);
    }
  }
  auto core = std::make_shared<Core>(!err.Ok() ? base::UniqueFd() : std::move(fd), std::move(peer),
                                     /*accepted=*/false);
  if (err.Ok()) err = core->InitError();
  std::shared_ptr<Connection> conn(new Connection(core));
  // Ended first, so that activation delivers the error and starts nothing;
  // that error goes to the handlers, not to the caller.
  if (!err.Ok()) core->End(err);
  (void)core->Activate(std::move(options));
  return conn;
}

std::shared_ptr<Connection> Connection::FromAccepted(base::UniqueFd fd, PeerCredentials peer) {
  auto core = std::make_shared<Core>(std::move(fd), std::move(peer), /*accepted=*/true);
  if (!core->InitError().Ok()) core->End(core->InitError());
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

Connection::~Connection() { core_->Cancel(true); }

base::Error Connection::Activate(ConnectionOptions options) {
  return core_->Activate(std::move(options));
}

base::Error Connection::Send(const Message& message) { return core_->Send(message); }

base::Error Connection::SendWithReply(const Message& message, ReplyHandler handler) {
  return core_->SendWithReply(message, std::move(handler));
}

void Connection::Cancel() { core_->Cancel(false); }

void Connection::TurnAway(const base::Error& why) { core_->TurnAway(why); }

const std::optional<PeerCredentials>& Connection::Peer() const { return core_->Peer(); }

}  // namespace ipc
