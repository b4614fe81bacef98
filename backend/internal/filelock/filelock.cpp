#include "internal/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/mutex.h"
#include "base/path.h"
#include "internal/datafile/datafile.h"

namespace filelock {

namespace {

constexpr std::chrono::milliseconds kRetryWait{5};
constexpr mode_t kLockMode = 0600;

// `err`, or both joined when closing the file afterwards failed as well.
base::Error WithClose(base::Error err, base::Error close_err) {
  if (close_err.Ok()) return err;
  return base::Error::Join({std::move(err), std::move(close_err)});
}

struct nativeLock {
  bool shared = false;

  // One non-blocking attempt; ErrHeld when another holder has it.
  base::Error TryLock(const base::File& file) const {
    const int op = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(file.Fd(), op) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return ErrHeld();
      return base::Errno(errno, "flock", file.Name());
    }
    return {};
  }

  static base::Error Release(base::File& file) {
    base::Error unlock_err;
    if (file.Valid() && ::flock(file.Fd(), LOCK_UN) != 0) {
      unlock_err = base::Errno(errno, "flock", file.Name());
    }
    return WithClose(std::move(unlock_err), file.Close());
  }
};

// The lock file is ours alone: created here, or an existing plain file of
// this user with no other name. Nothing found in its place is followed,
// opened for writing or repaired; it is refused with its cause.
base::Error RefuseLink(const std::string& path) {
  return base::Error::Wrapped(
      path + ": " + datafile::ErrNotData().Message() + " (" + datafile::KindText(S_IFLNK) + ")",
      datafile::ErrNotData());
}

base::Error RefuseForeign(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return RefuseLink(path);
  if (base::Error err = datafile::Refuse(st, path); !err.Ok()) return err;
  if (!S_ISREG(st.st_mode)) return base::Error::New(path + ": not a regular file");
  if (st.st_uid != ::geteuid())
    return base::Error::New(path + ": owned by user " + std::to_string(st.st_uid) + ", not by " +
                            std::to_string(::geteuid()));
  if (st.st_nlink != 1)
    return base::Error::New(path + ": has " + std::to_string(st.st_nlink) + " names, not one");
  return {};
}

base::Result<base::File> OpenLockFile(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLockMode);
  if (fd >= 0) return base::File(base::UniqueFd(fd), path);
  if (errno != EEXIST) return base::Errno(errno, "open", path);

  // Judged before opening, so that a device or a link is never opened.
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) return base::Errno(errno, "lstat", path);
  if (base::Error err = RefuseForeign(found, path); !err.Ok()) return err;
  fd = ::open(path.c_str(), kFlags);
  if (fd < 0) {
    // Swapped for a link between the look and the open.
    if (errno == ELOOP) return RefuseLink(path);
    return base::Errno(errno, "open", path);
  }
  base::File file(base::UniqueFd(fd), path);
  base::Result<struct stat> opened = file.Stat();
  if (!opened.Ok()) return WithClose(opened.Error(), file.Close());
  base::Error err = RefuseForeign(*opened, path);
  if (err.Ok() && (opened->st_dev != found.st_dev || opened->st_ino != found.st_ino))
    err = base::Error::New(path + ": replaced while being opened");
  if (!err.Ok()) return WithClose(err, file.Close());
  return file;
}

base::Result<base::File> prepareLockFile(const std::string& path) {
  base::Result<base::File> opened = OpenLockFile(path);
  if (!opened.Ok()) return opened.Error();
  base::File file = std::move(opened).Value();
  // A lock file of ours found with looser bits is tightened before it is used.
  if (base::Error err = file.Chmod(kLockMode); !err.Ok()) return WithClose(err, file.Close());
  return file;
}

// True when the 5 ms wait ran out, false when the context ended first.
bool waitForRetry(const base::Context& ctx) { return ctx.SleepFor(kRetryWait); }

base::Result<base::File> acquireFile(const base::Context& ctx, const std::string& path, bool wait,
                                     bool shared) {
  base::Result<base::File> prepared = prepareLockFile(path);
  if (!prepared.Ok()) return prepared.Error();
  base::File file = std::move(prepared).Value();
  const nativeLock native{shared};
  for (;;) {
    base::Error err = native.TryLock(file);
    if (err.Ok()) {
      // The context may have ended while the attempt ran: do not hand out a
      // lock the caller has already given up on.
      if (base::Error ctx_err = ctx.Err(); !ctx_err.Ok())
        return WithClose(ctx_err, nativeLock::Release(file));
      return file;
    }
    if (!err.Is(ErrHeld())) return WithClose(err, file.Close());
    if (!wait) {
      base::Error ctx_err = ctx.Err();
      return WithClose(!ctx_err.Ok() ? ctx_err : err, file.Close());
    }
    if (!waitForRetry(ctx)) return WithClose(ctx.Err(), file.Close());
  }
}

}  // namespace

const base::Error& ErrHeld() {
  static const base::Error kErr = base::Error::New("filelock is held");
  return kErr;
}

struct Lock::State {
  State(std::string dir, base::File f) : directory(std::move(dir)), file(std::move(f)) {}

  base::Mutex mu;
  const std::string directory;
  base::File file GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

Lock::Lock() = default;
Lock::Lock(std::unique_ptr<State> state) : state_(std::move(state)) {}
Lock::Lock(Lock&&) noexcept = default;
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Close();  // an assignment has no one to report a failed release to
    state_ = std::move(other.state_);
  }
  return *this;
}
Lock::~Lock() { (void)Close(); }  // nobody left to report to

base::Error Lock::Close() {
  if (!state_) return {};
  base::MutexLock guard(state_->mu);
  if (state_->closed) return {};
  state_->closed = true;
  return nativeLock::Release(state_->file);
}

const std::string& Lock::Directory() const {
  static const std::string kNone;
  return state_ ? state_->directory : kNone;
}

base::Result<Lock> Acquire(const std::shared_ptr<base::Context>& ctx, const std::string& path) {
  return acquire(ctx, path, /*wait=*/true, /*shared=*/false);
}

base::Result<Lock> acquire(const std::shared_ptr<base::Context>& ctx, const std::string& path,
                           bool wait, bool shared) {
  if (!ctx) return base::Error::New("filelock acquire context is nil");
  if (base::Error err = ctx->Err(); !err.Ok()) return err;
  base::Result<std::string> lock_path = canonicalLockPath(path);
  if (!lock_path.Ok()) return lock_path.Error();
  base::Result<base::File> file = acquireFile(*ctx, *lock_path, wait, shared);
  if (!file.Ok()) return base::Wrap("acquire filelock " + *lock_path + ": ", file.Error());

  auto state = std::make_unique<Lock::State>(base::path::Dir(*lock_path), std::move(file).Value());
  return Lock(std::move(state));
}

base::Result<std::string> CanonicalDirectory(const std::string& path) {
  if (!base::path::IsAbs(path))
    return base::Error::New("canonical directory path must be absolute");
  const std::string cleaned = base::path::Clean(path);
  char resolved[PATH_MAX];
  if (::realpath(cleaned.c_str(), resolved) == nullptr) return base::Errno(errno, "lstat", cleaned);
  struct stat st {};
  if (::stat(resolved, &st) != 0) return base::Errno(errno, "stat", resolved);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("canonical path is not a directory: " + path);
  return base::path::Clean(resolved);
}

base::Result<std::string> canonicalLockPath(const std::string& path) {
  if (!base::path::IsAbs(path)) return base::Error::New("filelock path must be absolute");
  const std::string cleaned = base::path::Clean(path);
  const std::string dir = base::path::Dir(cleaned);
  if (dir == cleaned) return base::Error::New("filelock path must name a file");
  base::Result<std::string> canonical = CanonicalDirectory(dir);
  if (!canonical.Ok()) return base::Wrap("canonicalize filelock parent: ", canonical.Error());
  return base::path::Join(*canonical, base::path::Base(cleaned));
}

}  // namespace filelock
