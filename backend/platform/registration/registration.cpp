/*
 * Judges whether a daemon has published its service purely from what the file system shows at the
 * moment of the call; nothing is cached. The manager object only holds a directory and a name and
 * passes them to the free function, while its two actions return one shared error value. A bad
 * name, a failed system call, a wrong owner or loose permissions all end in kNotFound.
 */
#include "platform/registration/registration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"

namespace registration {

namespace {

class Published final : public ServiceManager {
 public:
  Published(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  registration::Status Status() override { return PublishedStatus(dir_, name_); }
  base::Error Register() override { return ErrUseSystemManager(); }
  base::Error OpenApprovalSettings() override { return ErrUseSystemManager(); }

 private:
  std::string dir_;
  std::string name_;
};

// The name must be one path component: "../x" would lead the lookup out of the checked directory,
// and an embedded NUL would cut the C string short.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

const base::Error& ErrUseSystemManager() {
  static const base::Error kErr =
      base::Error::New("the daemon is installed and enabled with the system's service manager");
  return kErr;
}

Status PublishedStatus(std::string_view service_dir, std::string_view name) {
  if (!PlainName(name) || service_dir.find('\0') != std::string_view::npos)
    return Status::kNotFound;
  const std::string dir(service_dir);
  // Holding the directory open ties the ownership check and the lookup below to the same
  // directory, even if the path is renamed in between.
  base::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return Status::kNotFound;
  // Anyone who may write the directory could have put a socket there.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Status::kNotFound;
  const std::string file(name);
  if (::fstatat(fd.Get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status::kNotFound;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) return Status::kNotFound;
  return Status::kEnabled;
}

std::shared_ptr<ServiceManager> PublishedService(std::string service_dir, std::string name) {
  return std::make_shared<Published>(std::move(service_dir), std::move(name));
}

}  // namespace registration
