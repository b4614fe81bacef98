// The boot identifier and the extended-ACL test.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>

#include <cerrno>

#include "base/fd.h"
#include "base/procfs.h"
#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/native_text.h"

extern "C" char* quorGuardBootID(void) {
  base::UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  auto text = base::ReadKernelFd(fd.get(), 128, "boot_id");
  if (!text.ok()) return nullptr;
  std::string id = std::move(*text);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return nullptr;
  return keepawake::native::DupText(id);
}

extern "C" int32_t quorGuardPrivateACL(int32_t fd) {
  if (fd < 0) return 0;
  errno = 0;
  switch (::acl_extended_fd(fd)) {
    case 0: return 1;  // only the entries that the mode bits show
    case 1: return 0;
    default:
      // A file system without ACLs cannot carry extra entries.
      return (errno == ENOTSUP || errno == EOPNOTSUPP) ? 1 : 0;
  }
}
