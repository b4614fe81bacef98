#include "platform/ipc/service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"

namespace ipc {

namespace {

base::Error DirError(std::string_view dir, std::string_view why) {
  return base::Error::New("service directory " + base::Quote(dir) + ": " + std::string(why));
}

base::Result<base::UniqueFd> OpenServiceDir(std::string_view dir_view) {
  const std::string dir(dir_view);
  bool created = false;
  if (::mkdir(dir.c_str(), 0755) == 0)
    created = true;
  else if (errno != EEXIST)
    return base::Errno(errno, "mkdir", dir);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ELOOP) return DirError(dir, "is a symbolic link");
    if (errno == ENOTDIR) return DirError(dir, "is not a directory");
    return base::Errno(errno, "open", dir);
  }
  const uid_t euid = ::geteuid();
  if (created) {
    // mkdir's mode went through the umask; clients must be able to reach in.
    if (::fchmod(fd.Get(), 0755) != 0) return base::Errno(errno, "chmod", dir);
    if (euid == 0 && ::fchown(fd.Get(), 0, 0) != 0) return base::Errno(errno, "chown", dir);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Errno(errno, "stat", dir);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirError(dir, "is writable by others");
  // Whoever owns the directory can replace the socket under us.
  if (st.st_uid != euid && st.st_uid != 0) return DirError(dir, "is owned by another user");
  return fd;
}

// A socket file left by an earlier run goes; anything else stays, and we fail.
base::Error RemoveStale(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? base::Error{} : base::Errno(errno, "stat", path);
  if (!S_ISSOCK(st.st_mode))
    return base::Error::New("service socket " + base::Quote(path) + " exists and is not a socket");
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return base::Errno(errno, "remove stale socket", path);
  return {};
}

}  // namespace

base::Result<std::string> ServiceSocketPath(std::string_view service_dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Error::New("invalid service name " + base::Quote(name));
  if (service_dir.empty() || service_dir.find('\0') != std::string_view::npos)
    return base::Error::New("invalid service directory " + base::Quote(service_dir));
  std::string path(service_dir);
  if (path.back() != '/') path += '/';
  path += name;
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return base::Error::New("service socket path " + base::Quote(path) + " is too long");
  return path;
}

base::Result<BoundService> BindService(std::string_view service_dir, std::string_view name) {
  auto path = ServiceSocketPath(service_dir, name);
  if (!path.Ok()) return path.Error();
  // The socket is set up under this name and appears under its own only once
  // it listens: a client that finds the service can connect to it at once.
  const std::string pending = std::string(name) + "~";
  auto pending_path = ServiceSocketPath(service_dir, pending);
  if (!pending_path.Ok()) return pending_path.Error();
  auto dir = OpenServiceDir(service_dir);
  if (!dir.Ok()) return dir.Error();
  BoundService bound;
  bound.dir = std::move(*dir);
  bound.name = pending;
  bound.path = std::move(*pending_path);
  if (auto err = RemoveStale(bound.dir.Get(), bound.name, bound.path); !err.Ok()) return err;

  bound.socket = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!bound.socket.Valid()) return base::Errno(errno, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bound.path.data(), bound.path.size());
  if (::bind(bound.socket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::Errno(errno, "bind", bound.path);
  struct stat st {};
  if (::fstatat(bound.dir.Get(), bound.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Errno(errno, "stat", bound.path);
  bound.dev = st.st_dev;
  bound.ino = st.st_ino;
  // Any local user may connect; who may talk is decided by the peer check.
  if (::fchmodat(bound.dir.Get(), bound.name.c_str(), 0666, 0) != 0) {
    base::Error err = base::Errno(errno, "chmod", bound.path);
    UnlinkService(bound);
    return err;
  }
  if (::listen(bound.socket.Get(), SOMAXCONN) != 0) {
    base::Error err = base::Errno(errno, "listen", bound.path);
    UnlinkService(bound);
    return err;
  }
  if (auto err = RemoveStale(bound.dir.Get(), std::string(name), *path); !err.Ok()) {
    UnlinkService(bound);
    return err;
  }
  if (::renameat2(bound.dir.Get(), bound.name.c_str(), bound.dir.Get(), std::string(name).c_str(),
                  RENAME_NOREPLACE) != 0) {
    base::Error err = base::Errno(errno, "publish", *path);
    UnlinkService(bound);
    return err;
  }
  bound.name = std::string(name);
  bound.path = std::move(*path);
  return bound;
}

void UnlinkService(const BoundService& bound) {
  if (!bound.dir.Valid()) return;
  struct stat st {};
  if (::fstatat(bound.dir.Get(), bound.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == bound.dev && st.st_ino == bound.ino)
    ::unlinkat(bound.dir.Get(), bound.name.c_str(), 0);
}

}  // namespace ipc
