#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/path.h"
#include "internal/fsretry/fsretry.h"
#include "internal/secretfile/secretfile.h"

namespace atomicfile {

namespace {

constexpr std::uint32_t kDefaultPerm = 0644;
constexpr int kUniqueAttempts = 10000;

// Removes the temporary file on every way out unless it was published.
class TempCleanup {
 public:
  explicit TempCleanup(std::string name) : name_(std::move(name)) {}
  TempCleanup(const TempCleanup&) = delete;
  TempCleanup& operator=(const TempCleanup&) = delete;
  ~TempCleanup() {
    if (!published_) ::unlink(name_.c_str());
  }
  void MarkPublished() { published_ = true; }

 private:
  std::string name_;
  bool published_ = false;
};

base::Error wrapAtomicSyncError(std::string_view step, base::Error err) {
  if (err.Ok()) return {};
  std::string prefix(step);
  prefix += ": ";
  return base::Wrap(prefix, std::move(err));
}

std::uint32_t RandomSuffix() {
  std::uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // Without the random source the names only need to differ: exclusive
  // creation is what guarantees a fresh file.
  static std::atomic<std::uint32_t> counter{0};
  return static_cast<std::uint32_t>(::getpid()) * 2654435761u + counter.fetch_add(1) * 40503u;
}

// dir + "/" + prefix + random decimal, created exclusively with mode 0600.
base::Result<base::File> CreateUniqueTemp(const std::string& dir, const std::string& prefix) {
  std::string stem = dir.empty() || dir.back() == '/' ? dir + prefix : dir + "/" + prefix;
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    std::string name = stem + std::to_string(RandomSuffix());
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return base::File(base::UniqueFd(fd), name);
    if (errno != EEXIST) return base::Errno(errno, "open", name);
  }
  return base::Errno(EEXIST, "createtemp", stem + "*");
}

// Applies perm to a fresh temp; on failure the temp is closed and removed.
base::Result<base::File> ChmodTemp(base::File tmp, std::uint32_t perm) {
  if (base::Error err = tmp.Chmod(static_cast<mode_t>(perm)); !err.Ok()) {
    std::string name = tmp.Name();
    (void)tmp.Close();  // the first failure is the one reported
    ::unlink(name.c_str());
    return base::Wrap("chmod temp " + name + ": ", err);
  }
  return tmp;
}

}  // namespace

base::Error NewPublishedError(std::string path, base::Error err) {
  std::string message = "file published, durability unconfirmed for " + path + ": " + err.Message();
  base::Error cause = err;
  return base::Error::WithPayload(
      std::move(message), PublishedError{std::move(path), std::move(err)}, std::move(cause));
}

bool IsPublished(const base::Error& err) { return err.As<PublishedError>() != nullptr; }

base::Error AtomicWrite(const std::string& path, std::string_view data, WriteOptions opts) {
  return AtomicWriteFunc(
      path,
      [data](base::File& tmp) -> base::Error {
        base::Result<std::size_t> n = tmp.Write(data);
        if (!n.Ok()) return n.Error();
        if (*n < data.size()) return base::Error::New("short write");
        return {};
      },
      std::move(opts));
}

base::Error AtomicWriteFunc(const std::string& path, const WriteFunc& write, WriteOptions opts) {
  if (opts.Perm == 0) opts.Perm = kDefaultPerm;

  base::Result<base::File> opened = openAtomicTemp(path, opts);
  if (!opened.Ok()) return opened.Error();
  base::File tmp = std::move(opened).Value();
  const std::string tmp_name = tmp.Name();
  TempCleanup cleanup(tmp_name);

  if (base::Error err = write(tmp); !err.Ok()) {
    (void)tmp.Close();  // the first failure is the one reported
    return base::Wrap("write temp " + tmp_name + ": ", err);
  }
  if (opts.Sync) {
    if (base::Error err = tmp.Sync(); !err.Ok()) {
      (void)tmp.Close();  // the first failure is the one reported
      return base::Wrap("sync temp " + tmp_name + ": ", err);
    }
  }
  if (base::Error err = tmp.Close(); !err.Ok()) {
    return base::Wrap("close temp " + tmp_name + ": ", err);
  }
  base::Error renamed = opts.Rename ? opts.Rename(tmp_name, path) : fsretry::Rename(tmp_name, path);
  if (!renamed.Ok()) {
    return base::Wrap("rename temp " + tmp_name + " to " + path + ": ", renamed);
  }
  cleanup.MarkPublished();

  if (opts.Sync) return SyncPublished(path, opts.SyncDir);
  return {};
}

base::Error SyncPublished(const std::string& path, const SyncDirFunc& sync_dir) {
  const std::string dir = base::path::Dir(path);
  base::Error err = sync_dir ? sync_dir(dir) : syncAtomicParentDir(dir);
  if (!err.Ok()) return NewPublishedError(path, std::move(err));
  return {};
}

base::Error syncAtomicParentDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", dir);
  base::File d(base::UniqueFd(fd), dir);
  base::Error sync_err = d.Sync();
  base::Error close_err = d.Close();
  return FinishParentDirSync(std::move(sync_err), std::move(close_err));
}

base::Error FinishParentDirSync(base::Error sync_err, base::Error close_err) {
  sync_err = wrapAtomicSyncError("sync parent directory", std::move(sync_err));
  close_err = wrapAtomicSyncError("close parent directory", std::move(close_err));
  if (!sync_err.Ok() && !close_err.Ok())
    return base::Error::Join({std::move(sync_err), std::move(close_err)});
  return !sync_err.Ok() ? sync_err : close_err;
}

base::Result<base::File> openAtomicTemp(const std::string& path, const WriteOptions& opts) {
  const std::string dir = base::path::Dir(path);
  const std::string prefix = base::path::Base(path) + ".tmp.";
  if (opts.Private) {
    base::Result<base::File> tmp = secretfile::CreateTemp(dir, prefix);
    if (!tmp.Ok()) return base::Wrap("create private temp for " + path + ": ", tmp.Error());
    return tmp;
  }
  if (opts.Unique) {
    base::Result<base::File> tmp = CreateUniqueTemp(dir, prefix);
    if (!tmp.Ok()) return base::Wrap("create temp for " + path + ": ", tmp.Error());
    return ChmodTemp(std::move(tmp).Value(), opts.Perm);
  }
  const std::string name = path + ".tmp";
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(opts.Perm));
  if (fd < 0) return base::Wrap("open temp " + name + ": ", base::Errno(errno, "open", name));
  // The creation mode went through the umask; set the wanted one.
  return ChmodTemp(base::File(base::UniqueFd(fd), name), opts.Perm);
}

}  // namespace atomicfile
