#include "base/file.h"

#include <unistd.h>

#include <cerrno>

namespace base {

Result<std::size_t> File::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno, "write", name_);
    }
    if (n == 0) break;  // nothing accepted and no error: the caller sees a short count
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error File::Sync() { return ::fsync(fd_.Get()) == 0 ? Error{} : Errno(errno, "sync", name_); }

Error File::Chmod(mode_t mode) {
  return ::fchmod(fd_.Get(), mode) == 0 ? Error{} : Errno(errno, "chmod", name_);
}

Result<struct stat> File::Stat() {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return Errno(errno, "stat", name_);
  return st;
}

}  // namespace base
