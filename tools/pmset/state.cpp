/*
 * Keeps the two settings in a small text file that is replaced as a whole. Load opens the
 * directory, then the file relative to it, and parses the text. Update does the same under an
 * exclusive lock on the directory, applies the caller's change and writes the result to a
 * temporary file that is renamed over the old one. The lock has to come before the read, or two
 * updates could start from the same old settings. Readers take no lock: the rename gives them
 * either the old file or the new one.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace pmset {

namespace {

constexpr std::size_t kMaxStateSize = 4096;

struct PathParts {
  std::string dir;
  std::string name;
};

PathParts Split(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// O_NOFOLLOW covers the last component only; links earlier in dir are followed.
base::Result<base::UniqueFd> OpenDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return base::Errno(errno, "open", dir);
  return fd;
}

// Reads the file relative to an open directory; ENOENT gives defaults.
base::Result<Settings> LoadAt(int dirfd, const std::string& path, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, so that the type check below can refuse it.
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return Settings{};
    return base::Errno(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return base::Error::New(path + " is not a regular file");
  std::string text;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "read", path);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each read of up to 1024 bytes, so text never holds more than 5120 bytes;
    // exactly 4096 is accepted.
    if (text.size() > kMaxStateSize) return base::Error::New(path + " is too large");
  }
  base::Result<Settings> s = Parse(text);
  if (!s.Ok()) return base::Wrap(path + ": ", s.Error());
  return s;
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a temporary file beside the target and renames it into place.
base::Error ReplaceAt(int dirfd, const std::string& dir, const std::string& name,
                      std::string_view data) {
  // The caller holds the directory's lock: a file of this name is a leftover.
  std::string tmp = "." + name + ".tmp";
  std::string tmp_path = dir + "/" + tmp;
  ::unlinkat(dirfd, tmp.c_str(), 0);
  // O_EXCL makes sure the file is newly created here. Mode 0600 holds until the owner is set; the
  // fchmod then gives 0644 whatever the umask.
  base::UniqueFd fd(
      ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Errno(errno, "create", tmp_path);
  base::Error err;
  if (::fchown(fd.Get(), 0, 0) != 0) err = base::Errno(errno, "chown", tmp_path);
  if (err.Ok() && ::fchmod(fd.Get(), 0644) != 0) err = base::Errno(errno, "chmod", tmp_path);
  if (err.Ok()) err = WriteAll(fd.Get(), data, tmp_path);
  // Data goes to disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (err.Ok() && ::fsync(fd.Get()) != 0) err = base::Errno(errno, "fsync", tmp_path);
  if (err.Ok()) err = fd.Close(tmp_path);
  if (err.Ok() && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    err = base::Errno(errno, "rename", tmp_path);
  if (!err.Ok()) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return err;
  }
  // Makes the rename itself durable. An error here comes with the new file already in place.
  if (::fsync(dirfd) != 0) return base::Errno(errno, "fsync", dir);
  return {};
}

}  // namespace

std::string Format(const Settings& s) {
  return std::string("SleepDisabled ") + (s.sleep_disabled ? "1" : "0") + "\nlowpowermode " +
         (s.battery_low_power ? "1" : "0") + "\n";
}

base::Result<Settings> Parse(std::string_view text) {
  Settings s;
  bool seen_sleep = false, seen_low = false;
  int number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++number;
    std::string_view fields[3];
    int n = 0;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
        ++i;
        continue;
      }
      std::size_t end = line.find_first_of(" \t\r", i);
      if (end == std::string_view::npos) end = line.size();
      // n keeps counting past the array, so a line of four words is refused without being stored
      // beyond fields[2].
      if (n < 3) fields[n] = line.substr(i, end - i);
      ++n;
      i = end;
    }
    if (n == 0) continue;
    auto bad = [&] { return base::Error::New("line " + std::to_string(number) + " is invalid"); };
    if (n != 2 || (fields[1] != "0" && fields[1] != "1")) return bad();
    bool on = fields[1] == "1";
    // A repeated name fails both tests and ends up as an invalid line.
    if (fields[0] == "SleepDisabled" && !seen_sleep) {
      s.sleep_disabled = on;
      seen_sleep = true;
    } else if (fields[0] == "lowpowermode" && !seen_low) {
      s.battery_low_power = on;
      seen_low = true;
    } else {
      return bad();
    }
  }
  return s;
}

base::Result<Settings> Load(const std::string& path) {
  PathParts parts = Split(path);
  base::Result<base::UniqueFd> dir = OpenDir(parts.dir);
  if (!dir.Ok()) {
    if (base::ErrnoOf(dir.Error()) == ENOENT) return Settings{};
    return dir.Error();
  }
  return LoadAt(dir->Get(), path, parts.name);
}

base::Error Update(const std::string& path, const std::function<void(Settings&)>& change) {
  PathParts parts = Split(path);
  // mkdir creates only the last directory of the path; a missing parent is an error.
  if (::mkdir(parts.dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Errno(errno, "mkdir", parts.dir);
  base::Result<base::UniqueFd> dir = OpenDir(parts.dir);
  if (!dir.Ok()) return dir.Error();
  struct stat st {};
  if (::fstat(dir->Get(), &st) != 0) return base::Errno(errno, "stat", parts.dir);
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::Error::New(parts.dir + " must be owned by root and writable by root alone");
  // The directory carries the lock because the rename swaps the file for another inode, and a lock
  // on the old one would not stop an updater that opens the new one.
  if (::flock(dir->Get(), LOCK_EX) != 0) return base::Errno(errno, "lock", parts.dir);

  base::Result<Settings> current = LoadAt(dir->Get(), path, parts.name);
  // A damaged file stops the update here and is left as it was.
  if (!current.Ok()) return current.Error();
  change(*current);
  return ReplaceAt(dir->Get(), parts.dir, parts.name, Format(*current));
}

}  // namespace pmset
