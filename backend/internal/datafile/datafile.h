// Opening paths that must hold ordinary files of data: a directory, device,
// named pipe or socket planted under the expected name is refused instead of
// being read or written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace datafile {

// "not a file of data"; recognised through any wrapping with base::Error::Is.
const base::Error& ErrNotData();

// Opens with `flags` plus O_NONBLOCK (a planted pipe cannot block the
// caller; the returned descriptor keeps the flag), then applies Only.
base::Result<base::File> OpenFile(const std::string& path, int flags, mode_t mode);
// The same file when it holds data; otherwise closes it and fails.
base::Result<base::File> Only(base::File file, std::string_view path);
// No error for a file of data, else "<path>: not a file of data (<kind>)".
base::Error Refuse(const struct stat& st, std::string_view path);

// The kind part of a mode in the conventional letters, permissions cleared
// ("d---------", "p---------", "Dc---------").
std::string KindText(mode_t mode);

}  // namespace datafile
