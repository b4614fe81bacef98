#include "platform/codesign/signature.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <tuple>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/procfs.h"

namespace codesign {

namespace {

// Scanning a large executable on every peer check is costly; an unchanged
// file (same inode, size and times) gives the same answer.
using FileKey =
    std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

class ScanCache {
 public:
  base::Result<Signature> Get(int fd, const struct stat& st) {
    FileKey key{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    {
      base::MutexLock lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
    base::Result<Signature> sig = ScanFile(fd);
    // A read failure may pass; only the file's own content is remembered.
    if (sig.Ok() || base::ErrnoOf(sig.Error()) == 0) {
      base::MutexLock lock(mu_);
      if (entries_.size() >= kMaxEntries) entries_.clear();
      entries_.insert_or_assign(key, sig);
    }
    return sig;
  }

 private:
  static constexpr std::size_t kMaxEntries = 64;
  base::Mutex mu_;
  std::map<FileKey, base::Result<Signature>> entries_ GUARDED_BY(mu_);
};

ScanCache& Cache() {
  static ScanCache cache;
  return cache;
}

}  // namespace

bool IsTeamIdentifier(std::string_view team) {
  if (team.size() != 10) return false;
  for (char c : team)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

base::Result<Signature> ReadExecutableSignature(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errno(errno, "stat", "executable");
  if (!S_ISREG(st.st_mode)) return base::Error::New("executable is not a regular file");
  if (st.st_uid != 0) return base::Error::New("executable is not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::Error::New("executable is writable by others than root");
  return Cache().Get(fd, st);
}

base::Result<Signature> ReadOwnSignature() {
  base::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Errno(errno, "open", "/proc/self/exe");
  return ReadExecutableSignature(fd.Get());
}

base::Result<Signature> ReadProcessSignature(pid_t pid, std::uint32_t uid, std::uint64_t start) {
  if (pid < 2 || start == 0) return base::Error::New("no such process");
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return base::Wrap("process: ", dir.Error());
  auto st = dir->Status();
  if (!st.Ok()) return base::Wrap("process: ", st.Error());
  auto boot = base::BootTimeSeconds();
  if (!boot.Ok()) return boot.Error();
  if (st->tgid != pid || st->Ended() || st->euid != uid ||
      base::ProcessStartMicros(*boot, st->start_ticks) != start)
    return base::Error::New("process identity does not match");
  // Through the same directory: if the process is gone by now, this fails.
  auto exe = dir->OpenExe();
  if (!exe.Ok()) return base::Wrap("process: ", exe.Error());
  return ReadExecutableSignature(exe->Get());
}

}  // namespace codesign
