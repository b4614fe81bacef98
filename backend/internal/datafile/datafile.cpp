#include "internal/datafile/datafile.h"

#include <fcntl.h>

#include <cerrno>

namespace datafile {

const base::Error& ErrNotData() {
  static const base::Error kErr = base::Error::New("not a file of data");
  return kErr;
}

base::Result<base::File> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return base::Errno(errno, "open", path);
  return Only(base::File(base::UniqueFd(fd), path), path);
}

base::Result<base::File> Only(base::File file, std::string_view path) {
  base::Result<struct stat> st = file.Stat();
  if (!st.Ok()) {
    (void)file.Close();  // the first failure is the one reported
    return st.Error();
  }
  if (base::Error err = Refuse(*st, path); !err.Ok()) {
    (void)file.Close();  // the first failure is the one reported
    return err;
  }
  return file;
}

base::Error Refuse(const struct stat& st, std::string_view path) {
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK: break;
    default: return {};
  }
  std::string message(path);
  message += ": ";
  message += ErrNotData().Message();
  message += " (" + KindText(st.st_mode) + ")";
  return base::Error::Wrapped(std::move(message), ErrNotData());
}

std::string KindText(mode_t mode) {
  std::string kind;
  switch (mode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: kind = "d"; break;
    case S_IFLNK: kind = "L"; break;
    case S_IFBLK: kind = "D"; break;
    case S_IFIFO: kind = "p"; break;
    case S_IFSOCK: kind = "S"; break;
    case S_IFCHR: kind = "Dc"; break;  // a character device is also a device
    default: kind = "?"; break;
  }
  return kind + "---------";
}

}  // namespace datafile
