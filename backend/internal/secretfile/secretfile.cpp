/*
 * Creates files with mode 0600 and narrows existing ones before they are opened. Create is the
 * base of the other creating functions: CreateTemp calls it with random names until one is free,
 * and openRestricted calls it to learn whether the path already exists. In openRestricted the mode
 * is settled first, and only then does datafile::OpenFile produce the descriptor the caller
 * receives.
 */
#include "internal/secretfile/secretfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/path.h"
#include "internal/datafile/datafile.h"

namespace secretfile {

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr int kTempAttempts = 10000;

base::Error RandomBytes(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
  // for the rest until n bytes are filled.
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

base::Result<base::File> Create(const std::string& path) {
  // O_EXCL turns an existing path into EEXIST, which CreateTemp and openRestricted both rely on.
  // The mode is given at creation, so the file never exists with wider bits.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
  if (fd < 0) return base::Errno(errno, "open", path);
  return base::File(base::UniqueFd(fd), path);
}

base::Result<base::File> CreateTemp(const std::string& dir, const std::string& prefix) {
  std::string where = dir;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::uint8_t raw[8];
    if (base::Error err = RandomBytes(raw, sizeof raw); !err.Ok()) {
      return base::Wrap("random temp suffix: ", err);
    }
    std::string name = prefix;
    // Each byte gives two digits, high half first: 0xa3 becomes "a3", so eight bytes make 16
    // characters.
    for (std::uint8_t b : raw) {
      name += kHex[b >> 4];
      name += kHex[b & 0x0f];
    }
    base::Result<base::File> created = Create(base::path::Join(where, name));
    // Only a name clash is worth another random name; any other error would repeat, so it is
    // returned at once.
    if (created.Ok() || base::ErrnoOf(created.Error()) != EEXIST) return created;
  }
  return base::Error::New("create private temp in " + where + ": exhausted name attempts");
}

base::Result<bool> IsPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errno(errno, "stat", path);
  return (st.st_mode & 0077) == 0;
}

base::Error Harden(const std::string& path) {
  if (::chmod(path.c_str(), kPrivateMode) != 0) return base::Errno(errno, "chmod", path);
  return {};
}

base::Error EnsurePrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno(errno, "lstat", path);
  // lstat describes a link itself, so a link ends here and its target keeps its mode.
  if (!S_ISREG(st.st_mode)) return {};
  base::Result<bool> priv = IsPrivate(path);
  if (!priv.Ok()) return priv.Error();
  return *priv ? base::Error{} : Harden(path);
}

base::Result<base::File> OpenReadWrite(const std::string& path) {
  return openRestricted(path, O_RDWR | O_CREAT);
}

base::Result<base::File> openRestricted(const std::string& path, int flags) {
  base::Result<base::File> created = Create(path);
  if (created.Ok()) {
    // The new file is closed and opened again below, so that the caller's flags and the check in
    // datafile apply to new and existing files alike.
    if (base::Error err = created->Close(); !err.Ok()) return err;
  } else if (base::ErrnoOf(created.Error()) == EEXIST) {
    if (base::Error err = EnsurePrivate(path); !err.Ok()) return err;
  } else {
    return created.Error();
  }
  return datafile::OpenFile(path, flags, kPrivateMode);
}

}  // namespace secretfile
