// One process seen through its /proc directory. Every read goes through the
// directory descriptor opened first, so once that process is gone the reads
// fail instead of describing a later process that reused its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace base {

struct ProcStatus {
  int pid = 0;
  int tgid = 0;
  int ppid = 0;
  char state = '?';  // 'R', 'S', 'T' (stopped), 'Z', ...
  std::uint32_t ruid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint64_t flags = 0;        // PF_* flags
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  std::string comm;               // the short name, as the kernel keeps it

  bool Ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool Stopped() const { return state == 'T'; }
  bool KernelThread() const { return (flags & 0x00200000u) != 0; }  // PF_KTHREAD
};

class ProcDir {
 public:
  static Result<ProcDir> Open(int pid);

  int Pid() const { return pid_; }
  int Fd() const { return dir_.Get(); }

  // stat and status together.
  Result<ProcStatus> Status() const;
  // A file of the directory, at most `limit` bytes of it.
  Result<std::string> Read(const char* name, std::size_t limit) const;
  // The executable's path as the kernel reports it.
  Result<std::string> ExePath() const;
  // The executable itself, opened read-only (the file the process runs, even
  // when its path was replaced).
  Result<UniqueFd> OpenExe() const;

 private:
  ProcDir(UniqueFd dir, int pid) : dir_(std::move(dir)), pid_(pid) {}
  UniqueFd dir_;
  int pid_ = 0;
};

// Reads at most `limit` bytes of an open file from its current offset.
Result<std::string> ReadAllFd(int fd, std::size_t limit, std::string_view name);

// The same for a file of procfs or sysfs, which hands out what it holds in
// one read when the buffer has room: a read shorter than asked is its end,
// so a small file costs one read instead of two.
Result<std::string> ReadKernelFd(int fd, std::size_t limit, std::string_view name);

// The boot time in seconds since the epoch ("btime" of /proc/stat), read once
// per process so that a clock set later does not move start times.
Result<std::uint64_t> BootTimeSeconds();

// Microseconds since the epoch of a start given in ticks after boot. Integer
// arithmetic only, so the same process reads the same value every time.
std::uint64_t ProcessStartMicros(std::uint64_t boot_seconds, std::uint64_t start_ticks);

// The process ids that /proc lists, in its order.
Result<std::vector<int>> ListProcessIds();

// Parses the text of /proc/<pid>/stat and /proc/<pid>/status.
Result<ProcStatus> ParseProcStatus(std::string_view stat, std::string_view status);

}  // namespace base
