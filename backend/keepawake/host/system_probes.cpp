// The boot identifier and the extended-ACL test.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>

#include <cerrno>

#include "base/fd.h"
#include "base/procfs.h"
#include "keepawake/host/probes.h"

namespace keepawake::host {

std::optional<std::string> BootId() {
  base::UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  auto text = base::ReadKernelFd(fd.Get(), 128, "boot_id");
  if (!text.Ok()) return std::nullopt;
  std::string id = std::move(*text);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

bool PrivateAcl(int fd) {
  if (fd < 0) return false;
  errno = 0;
  switch (::acl_extended_fd(fd)) {
    case 0: return true;  // only the entries that the mode bits show
    case 1: return false;
    default:
      // A file system without ACLs cannot carry extra entries.
      return errno == ENOTSUP || errno == EOPNOTSUPP;
  }
}

}  // namespace keepawake::host
