#include "base/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>

#include "base/mutex.h"

namespace base {

namespace {

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits on runs of blanks (spaces and tabs).
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The value part of "Key:\tvalue" in status-like text, or nothing.
bool FindKey(std::string_view text, std::string_view key, std::string_view& value) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      value = line.substr(key.size() + 1);
      return true;
    }
    pos = nl + 1;
  }
  return false;
}

Error Malformed(std::string_view what) { return Error::New("malformed " + std::string(what)); }

}  // namespace

Result<ProcStatus> ParseProcStatus(std::string_view stat, std::string_view status) {
  ProcStatus st;
  // The name may hold anything, ")" included: it ends at the last ")".
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Malformed("process stat");
  std::vector<std::string_view> head = Fields(stat.substr(0, open));
  if (head.size() != 1 || !ParseNumber(head[0], st.pid) || st.pid < 0)
    return Malformed("process stat");
  st.comm = std::string(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::vector<std::string_view> f = Fields(rest);
  // f[0] is field 3 (state); starttime is field 22.
  if (f.size() < 20 || f[0].size() != 1) return Malformed("process stat");
  st.state = f[0][0];
  if (!ParseNumber(f[1], st.ppid) || !ParseNumber(f[6], st.flags) ||
      !ParseNumber(f[19], st.start_ticks))
    return Malformed("process stat");

  std::string_view v;
  std::vector<std::string_view> ids;
  if (!FindKey(status, "Tgid", v) || (ids = Fields(v)).size() != 1 || !ParseNumber(ids[0], st.tgid))
    return Malformed("process status");
  if (!FindKey(status, "Uid", v) || (ids = Fields(v)).size() < 2 || !ParseNumber(ids[0], st.ruid) ||
      !ParseNumber(ids[1], st.euid))
    return Malformed("process status");
  if (!FindKey(status, "Gid", v) || (ids = Fields(v)).size() < 2 || !ParseNumber(ids[1], st.egid))
    return Malformed("process status");
  return st;
}

namespace {

Result<std::string> ReadUpTo(int fd, std::size_t limit, std::string_view name, bool short_ends) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno, "read", name);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (short_ends && static_cast<std::size_t>(n) < want) break;
  }
  return out;
}

}  // namespace

Result<std::string> ReadAllFd(int fd, std::size_t limit, std::string_view name) {
  return ReadUpTo(fd, limit, name, false);
}

Result<std::string> ReadKernelFd(int fd, std::size_t limit, std::string_view name) {
  return ReadUpTo(fd, limit, name, true);
}

Result<ProcDir> ProcDir::Open(int pid) {
  if (pid <= 0) return Error::New("invalid process id " + std::to_string(pid));
  std::string path = "/proc/" + std::to_string(pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno(errno, "open", path);
  return ProcDir(UniqueFd(fd), pid);
}

Result<std::string> ProcDir::Read(const char* name, std::size_t limit) const {
  UniqueFd f(::openat(dir_.Get(), name, O_RDONLY | O_CLOEXEC));
  std::string label = "/proc/" + std::to_string(pid_) + "/" + name;
  if (!f.Valid()) return Errno(errno, "open", label);
  return ReadKernelFd(f.Get(), limit, label);
}

Result<ProcStatus> ProcDir::Status() const {
  auto stat = Read("stat", 4096);
  if (!stat.Ok()) return stat.Error();
  auto status = Read("status", 16384);
  if (!status.Ok()) return status.Error();
  auto st = ParseProcStatus(*stat, *status);
  if (st.Ok() && st->pid != pid_) return Malformed("process stat");
  return st;
}

Result<std::string> ProcDir::ExePath() const {
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlinkat(dir_.Get(), "exe", buf.data(), buf.size());
  std::string label = "/proc/" + std::to_string(pid_) + "/exe";
  if (n < 0) return Errno(errno, "readlink", label);
  if (static_cast<std::size_t>(n) >= buf.size())
    return Error::New("readlink " + label + ": too long");
  // A copy of its own length: a process table keeps thousands of these, and
  // the read buffer's page-sized capacity would stay with each.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Result<UniqueFd> ProcDir::OpenExe() const {
  UniqueFd f(::openat(dir_.Get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return Errno(errno, "open", "/proc/" + std::to_string(pid_) + "/exe");
  return f;
}

namespace {

Result<std::uint64_t> ReadBootTimeSeconds() {
  UniqueFd f(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return Errno(errno, "open", "/proc/stat");
  // The line sits after one line per CPU and the interrupt counters: allow room.
  auto text = ReadAllFd(f.Get(), 8u << 20, "/proc/stat");
  if (!text.Ok()) return text.Error();
  // "btime N" follows a line per CPU and the interrupt counters.
  std::string_view all = *text;
  std::size_t pos = all.rfind("\nbtime ");
  if (pos == std::string_view::npos) return Malformed("/proc/stat");
  std::string_view line = all.substr(pos + 7);
  line = line.substr(0, line.find('\n'));
  std::uint64_t btime = 0;
  if (!ParseNumber(line, btime)) return Malformed("/proc/stat");
  return btime;
}

}  // namespace

Result<std::uint64_t> BootTimeSeconds() {
  // The kernel derives btime from the wall clock, so it moves when the clock
  // is set. The first good reading is kept: a boot cannot change under a
  // running process, and start times must not change with the clock.
  struct Kept {
    Mutex mu;
    std::optional<std::uint64_t> seconds GUARDED_BY(mu);
  };
  static Kept kept;
  MutexLock lock(kept.mu);
  if (kept.seconds) return *kept.seconds;
  Result<std::uint64_t> read = ReadBootTimeSeconds();
  if (read.Ok()) kept.seconds = *read;
  return read;
}

std::uint64_t ProcessStartMicros(std::uint64_t boot_seconds, std::uint64_t start_ticks) {
  static const std::uint64_t kHz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<std::uint64_t>(v) : 100u;
  }();
  return boot_seconds * 1000000u + (start_ticks / kHz) * 1000000u +
         (start_ticks % kHz) * 1000000u / kHz;
}

Result<std::vector<int>> ListProcessIds() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return Errno(errno, "open", "/proc");
  std::vector<int> ids;
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    int pid = 0;
    if (ParseNumber(std::string_view(e->d_name), pid) && pid >= 0) ids.push_back(pid);
    errno = 0;
  }
  if (errno != 0) return Errno(errno, "read", "/proc");
  return ids;
}

}  // namespace base
