// Opening a path inside a root directory the way openat2(2) does with
// RESOLVE_IN_ROOT: symbolic links, absolute ones too, and ".." resolve inside
// the root, never above it. Where openat2 is refused (a seccomp filter of the
// service manager answers ENOSYS or EPERM), the same resolution is done here,
// one component at a time with openat(O_NOFOLLOW).
#pragma once

#include <string>

namespace pmset::inroot {

enum class Links {
  kFollow,  // followed inside the root, at most kMaxLinks of them (ELOOP)
  kRefuse,  // any link on the way, the last component too, fails with ELOOP
};

// The kernel's own limit on links followed in one resolution.
inline constexpr int kMaxLinks = 40;

// Opens `rel` below the directory `rootfd` with `flags` (O_CLOEXEC is
// added). A descriptor, or -1 with errno set as openat2 would set it. Tries
// openat2 until it is refused once, then resolves by itself for the rest of
// the process.
int Open(int rootfd, const std::string& rel, int flags, Links links);

// The two resolutions on their own, for tests.
int OpenWithOpenat2(int rootfd, const std::string& rel, int flags, Links links);
int OpenByWalking(int rootfd, const std::string& rel, int flags, Links links);

}  // namespace pmset::inroot
