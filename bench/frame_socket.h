// Blocking frame I/O on a local stream socket, shared by the bench programs:
// the smallest client (and server) that speaks the transport's frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/wire.h"

namespace bench {

// Writes every byte to a blocking descriptor.
bool WriteAll(int fd, std::string_view bytes);

class FrameSocket {
 public:
  explicit FrameSocket(int fd = -1) : fd_(fd) {}
  FrameSocket(FrameSocket&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }
  FrameSocket& operator=(FrameSocket&& o) noexcept;
  FrameSocket(const FrameSocket&) = delete;
  ~FrameSocket();

  // Connects to the socket at `path`; nothing when it is not there (yet).
  static std::optional<FrameSocket> Connect(const std::string& path);

  int fd() const { return fd_; }
  bool WriteAll(std::string_view bytes) { return bench::WriteAll(fd_, bytes); }
  // The next whole frame, waiting at most `timeout_ms` (negative: forever).
  std::optional<ipc::Frame> Read(int timeout_ms);
  // Sends `request` under "request" and waits for its reply; pushes that
  // arrive first are counted. The reply's "response", or nothing.
  std::optional<std::string> Call(const std::string& request, int timeout_ms = 10000);
  std::uint64_t pushes() const { return pushes_; }
  const std::string& last_push() const { return last_push_; }

 private:
  int fd_;
  std::string in_;
  std::uint64_t next_id_ = 1;
  std::uint64_t pushes_ = 0;
  std::string last_push_;
};

// Splits one whole frame off the front of `in`, if one is there.
std::optional<ipc::Frame> TakeFrame(std::string& in, bool* bad);

}  // namespace bench
