/*
 * Call encodes a request, sends it with WriteAll and then takes frames from Read until the reply
 * comes. Read polls the descriptor and appends what arrives to in_, from which TakeFrame cuts one
 * frame at a time. Bytes past that frame stay in in_, so frames that arrive together are handed
 * out by later reads.
 */
#include "bench/frame_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bench {

FrameSocket& FrameSocket::operator=(FrameSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Ownership moves with the descriptor: -1 keeps the destructor of `o` from closing it.
    o.fd_ = -1;
    in_ = std::move(o.in_);
  }
  return *this;
}

FrameSocket::~FrameSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FrameSocket> FrameSocket::Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FrameSocket(fd);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<ipc::Frame> TakeFrame(std::string& in, bool* bad) {
  *bad = false;
  if (in.size() < ipc::kLengthSize) return std::nullopt;
  auto length = ipc::DecodeFrameLength(in);
  if (!length.Ok()) {
    *bad = true;
    return std::nullopt;
  }
  // An incomplete frame is not an error: with a length of 10 and 9 body bytes here, `in` stays
  // untouched and `bad` false, so the caller reads more.
  if (in.size() < ipc::kLengthSize + *length) return std::nullopt;
  auto frame = ipc::DecodeFrameBody(std::string_view(in).substr(ipc::kLengthSize, *length));
  in.erase(0, ipc::kLengthSize + *length);
  if (!frame.Ok()) {
    *bad = true;
    return std::nullopt;
  }
  return std::move(*frame);
}

std::optional<ipc::Frame> FrameSocket::Read(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    bool bad = false;
    if (auto f = TakeFrame(in_, &bad)) return f;
    if (bad) return std::nullopt;
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // The cast rounds toward zero, so Read(0) with 0.4 ms gone gets 0, not a negative count, and
      // still polls once without waiting.
      if (left.count() < 0) return std::nullopt;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> FrameSocket::Call(const std::string& request, int timeout_ms) {
  ipc::Frame f{ipc::FrameKind::kRequest, next_id_++, {}};
  f.message.Set("request", request);
  auto bytes = ipc::EncodeFrame(f);
  if (!bytes.Ok() || !WriteAll(*bytes)) return std::nullopt;
  for (;;) {
    // The timeout starts anew for each frame, so pushes can stretch the whole call beyond it.
    auto got = Read(timeout_ms);
    if (!got) return std::nullopt;
    if (got->kind == ipc::FrameKind::kMessage) {
      ++pushes_;
      if (const std::string* s = got->message.Find("status")) last_push_ = *s;
      continue;
    }
    // One request is outstanding at a time; a late reply to an earlier call that timed out has the
    // wrong id and ends this call with nothing.
    if (got->kind != ipc::FrameKind::kReply || got->id != f.id) return std::nullopt;
    const std::string* r = got->message.Find("response");
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }
}

}  // namespace bench
