// Publishing a whole file under its final name in one step: a reader of the
// name sees the previous content or the complete new one, never a part.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace atomicfile {

// The rename succeeded but the directory sync did not: the new content is
// what readers see, its survival of a power loss is unknown. Carried as the
// payload of an error whose cause is Err.
struct PublishedError {
  std::string Path;
  base::Error Err;
};
// "file published, durability unconfirmed for <path>: <err>", unwrapping to err.
base::Error NewPublishedError(std::string path, base::Error err);
// True when the error is, or wraps, a PublishedError.
bool IsPublished(const base::Error& err);

using RenameFunc =
    std::function<base::Error(const std::string& oldpath, const std::string& newpath)>;
using SyncDirFunc = std::function<base::Error(const std::string& dir)>;
// Receives the open temporary file to write the content into.
using WriteFunc = std::function<base::Error(base::File& tmp)>;

struct WriteOptions {
  std::uint32_t Perm = 0;  // final mode; 0 means 0644
  bool Unique = false;     // random temp name instead of path + ".tmp"
  bool Sync = false;       // fsync the temp before, and the directory after, the rename
  RenameFunc Rename;       // empty: fsretry::Rename
  SyncDirFunc SyncDir;     // empty: syncAtomicParentDir
  bool Private = false;    // temp from secretfile::CreateTemp (0600); Perm and Unique unused
};

base::Error AtomicWrite(const std::string& path, std::string_view data, WriteOptions opts);
// None on success; a plain wrapped error when the target is unchanged (and no
// temporary file is left); a PublishedError when only durability is unknown.
base::Error AtomicWriteFunc(const std::string& path, const WriteFunc& write, WriteOptions opts);
// Syncs the directory of `path` with `sync_dir` (or syncAtomicParentDir); a
// failure comes back as a PublishedError for `path`.
base::Error SyncPublished(const std::string& path, const SyncDirFunc& sync_dir);

// Building blocks, exposed for tests.
base::Error syncAtomicParentDir(const std::string& dir);
// Steps 3-4 of the directory sync: each failure wrapped with its step, both
// joined (the flush's first) when both failed.
base::Error FinishParentDirSync(base::Error sync_err, base::Error close_err);
// The temporary file for `path` under opts (opts.Perm already resolved).
base::Result<base::File> openAtomicTemp(const std::string& path, const WriteOptions& opts);

}  // namespace atomicfile
