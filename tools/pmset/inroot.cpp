#include "inroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace pmset::inroot {

namespace {

int Fail(int err) {
  errno = err;
  return -1;
}

// Puts the components of `path` in front of `rest`. A trailing slash asks
// for a directory, as "." after it does.
void Prepend(std::deque<std::string>& rest, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (!parts.empty() && path.back() == '/') parts.emplace_back(".");
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

int OpenWithOpenat2(int rootfd, const std::string& rel, int flags, Links links) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | (links == Links::kRefuse ? RESOLVE_NO_SYMLINKS : 0);
  return static_cast<int>(::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how));
}

int OpenByWalking(int rootfd, const std::string& rel, int flags, Links links) {
  std::deque<std::string> rest;
  Prepend(rest, rel);
  if (rest.empty()) return Fail(ENOENT);
  // The directories from the root down to where the walk is, each held
  // open: ".." steps back along them and never above the root.
  std::vector<base::UniqueFd> walked;
  auto here = [&] { return walked.empty() ? rootfd : walked.back().Get(); };
  int followed = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!walked.empty()) walked.pop_back();
      continue;
    }
    base::UniqueFd at(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at.Valid()) return -1;
    struct stat st {};
    if (::fstat(at.Get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (links == Links::kRefuse || ++followed > kMaxLinks) return Fail(ELOOP);
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(at.Get(), "", target, sizeof target);
      if (n < 0) return -1;
      if (n == 0) return Fail(ENOENT);
      if (static_cast<std::size_t>(n) == sizeof target) return Fail(ENAMETOOLONG);
      std::string_view to(target, static_cast<std::size_t>(n));
      Prepend(rest, to);
      if (to.front() == '/') walked.clear();
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
      walked.push_back(std::move(at));
      continue;
    }
    // The last component, opened for real where it was looked at; O_NOFOLLOW
    // keeps a link put there meanwhile from being followed unresolved.
    int fd = ::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP && links == Links::kFollow && followed < kMaxLinks) {
      ++followed;  // it became a link: look again
      rest.push_front(std::move(name));
      continue;
    }
    return fd;
  }
  // The path ends at a directory reached by "." or "..".
  return ::openat(here(), ".", flags | O_CLOEXEC);
}

int Open(int rootfd, const std::string& rel, int flags, Links links) {
  // Decided once: a filter that refuses openat2 refuses it every time.
  static std::atomic<bool> refused{false};
  if (!refused.load(std::memory_order_relaxed)) {
    int fd = OpenWithOpenat2(rootfd, rel, flags, links);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    refused.store(true, std::memory_order_relaxed);
  }
  return OpenByWalking(rootfd, rel, flags, links);
}

}  // namespace pmset::inroot
