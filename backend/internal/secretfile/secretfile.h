// Files that only their owner may read and write (no group or other bits).
#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace secretfile {

// A new file, created exclusively (it must not exist), read-write, mode 0600.
base::Result<base::File> Create(const std::string& path);
// A new private file named prefix + 16 lowercase hex characters in `dir`;
// an empty dir means $TMPDIR, or "/tmp" when that is empty or unset.
base::Result<base::File> CreateTemp(const std::string& dir, const std::string& prefix);
// Follows symbolic links: true when the mode has none of the 0077 bits.
base::Result<bool> IsPrivate(const std::string& path);
// Sets the mode to 0600.
base::Error Harden(const std::string& path);
// Tightens an existing regular file to 0600 when it is not private; leaves
// anything else (links, directories, devices) alone.
base::Error EnsurePrivate(const std::string& path);
// openRestricted with read-write and create.
base::Result<base::File> OpenReadWrite(const std::string& path);

// Creates the path private when missing, tightens it when it is a regular
// file, and hands out a descriptor only for a file of data.
base::Result<base::File> openRestricted(const std::string& path, int flags);

}  // namespace secretfile
