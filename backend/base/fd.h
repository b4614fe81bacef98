// An owned file descriptor, closed on destruction.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/error.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the close's failure ("close <name>: ...").
  Error Close(std::string_view name = {}) {
    if (fd_ < 0) return {};
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? Error{} : Errno(errno, "close", name);
  }

 private:
  int fd_ = -1;
};

}  // namespace base
