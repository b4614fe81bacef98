// Process plumbing of the bench driver: children, their CPU time and
// context switches from /proc, syscall counts through strace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// CPU time and context switches summed over every thread of a process.
struct Usage {
  double cpu_us = 0;
  std::uint64_t switches = 0;  // voluntary and involuntary
};
Usage UsageOf(pid_t pid);
std::vector<pid_t> Threads(pid_t pid);
// Resident set in KiB (VmRSS).
long RssKiB(pid_t pid);
// The peak resident size of `pid` so far (VmHWM), in KiB.
long PeakRssKiB(pid_t pid);

// Starts `args` with standard output and error on /dev/null (or stdout on
// `out_fd` when given).
pid_t Launch(const std::vector<std::string>& args, int out_fd = -1);
void KillAndReap(pid_t pid);
// Runs `args` to its end; its standard output.
std::string RunOutput(const std::vector<std::string>& args);
// A program left running meanwhile, its standard output read when it ends.
struct Started {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};
Started Start(const std::vector<std::string>& args);
// Waits for it to end; its standard output.
std::string Finish(Started& started);

// strace attached to threads of a running process, or running a program.
class Strace {
 public:
  // Counts the syscalls of the listed threads (not of their children).
  static Strace Count(const std::vector<pid_t>& threads, const std::string& file);
  // Traces `calls` of the process and every child it starts.
  static Strace Trace(pid_t pid, const std::string& calls, const std::string& file);
  // Detaches, waits for strace, and returns its output file's text.
  std::string Stop();

 private:
  pid_t pid_ = -1;
  std::string file_;
};
// The "total" call count of an `strace -c` summary.
std::uint64_t TotalCalls(const std::string& summary);

double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);
double NowUs();
void SleepMs(int ms);

}  // namespace bench

namespace bench {

// The daemon answers no root client, and it checks a lease owner through
// its process's credentials. So the driver's process runs as `nobody` (its
// main thread, and every thread that this one starts), while one thread
// keeps root for what only root may do: start the daemon, trace it, kill it.
class RootThread {
 public:
  RootThread();
  ~RootThread();
  // Runs `f` on the root thread and waits for it.
  void Run(const std::function<void()>& f);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// Drops the calling thread (alone) to `uid`/`gid`.
bool DropThreadTo(uid_t uid, gid_t gid);

}  // namespace bench
