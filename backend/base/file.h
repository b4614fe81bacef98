// An open file together with the name it was opened under, so that failures
// can name it. Closed on destruction.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"

namespace base {

class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  int Fd() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  const std::string& Name() const { return name_; }

  // Writes all of `data` unless the system fails; the count is data.size()
  // on success. Failures read "write <name>: <reason>".
  Result<std::size_t> Write(std::string_view data);
  Error Sync();                // "sync <name>: ..."
  Error Chmod(mode_t mode);    // "chmod <name>: ..."
  Result<struct stat> Stat();  // "stat <name>: ..."
  // Closes now; "close <name>: ..." on failure. A closed file closes quietly.
  Error Close() { return fd_.Close(name_); }

 private:
  UniqueFd fd_;
  std::string name_;
};

}  // namespace base
