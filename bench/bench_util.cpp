/*
 * Launches and reaps helper programs, reads the CPU time, switches and memory of processes from
 * /proc, and counts or traces their system calls with strace. Start, Finish and the Strace
 * functions build on Launch, whose children die with the thread that launched them. RootThread
 * passes one job at a time to a worker thread. Threads inherit their creator's credentials, so it
 * must be constructed before its creator calls DropThreadTo.
 */
#include "bench/bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// A file that cannot be opened gives an empty string, which Field in turn reads as 0.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the number after the first occurrence of `key`, skipping blanks: "VmRSS:\t 1234 kB" gives
// 1234. A missing key gives 0, the same as a real zero.
std::uint64_t Field(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

bool Traced(pid_t tid) {
  return Field(Slurp("/proc/" + std::to_string(tid) + "/status"), "TracerPid:") != 0;
}

}  // namespace

// A snapshot: threads may start or end while it is used. A process that is gone gives an empty
// list.
std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
  ::closedir(d);
  return out;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  for (pid_t tid : Threads(pid)) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    // The first field of schedstat is time on the CPU in nanoseconds, and parsing stops at the
    // blank after it: "2500000 1200 7" adds 2500 µs.
    u.cpu_us += std::strtoull(Slurp(dir + "/schedstat").c_str(), nullptr, 10) / 1000.0;
    const std::string status = Slurp(dir + "/status");
    // The newline ties the first key to the start of a line, since its text is also the tail of
    // the second key.
    u.switches +=
        Field(status, "\nvoluntary_ctxt_switches:") + Field(status, "nonvoluntary_ctxt_switches:");
  }
  return u;
}

long RssKiB(pid_t pid) {
  return static_cast<long>(Field(Slurp("/proc/" + std::to_string(pid) + "/status"), "VmRSS:"));
}

long PeakRssKiB(pid_t pid) {
  return static_cast<long>(Field(Slurp("/proc/" + std::to_string(pid) + "/status"), "VmHWM:"));
}

pid_t Launch(const std::vector<std::string>& args, int out_fd) {
  // Built before the fork: other threads may hold the allocator's lock at that moment, so the
  // child must not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would never come; the changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out_fd >= 0 ? out_fd : null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // This is -1 when fork failed; a failed exec shows only as exit status 127.
  return pid;
}

void KillAndReap(pid_t pid) {
  // To kill, -1 means every process we may signal and 0 our own group, so a failed launch must not
  // get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

Started Start(const std::vector<std::string>& args) {
  int p[2];
  // Close-on-exec keeps the write end out of other programs launched meanwhile, which would delay
  // end of file in Finish.
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  Started s{Launch(args, p[1]), p[0]};
  ::close(p[1]);
  return s;
}

std::string Finish(Started& started) {
  std::string out;
  if (started.out < 0) return out;
  char buf[4096];
  ssize_t n;
  // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
  while ((n = ::read(started.out, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(started.out);
  // A second call then returns an empty string and neither closes nor waits again.
  started.out = -1;
  int status;
  ::waitpid(started.pid, &status, 0);
  return out;
}

std::string RunOutput(const std::vector<std::string>& args) {
  Started s = Start(args);
  return Finish(s);
}

Strace Strace::Count(const std::vector<pid_t>& threads, const std::string& file) {
  std::vector<std::string> args = {"/usr/bin/strace", "-c", "-q", "-o", file};
  for (pid_t t : threads) {
    args.push_back("-p");
    args.push_back(std::to_string(t));
  }
  Strace s;
  s.file_ = file;
  s.pid_ = Launch(args);
  // Calls made before strace has attached would be missed, so this waits until every thread has a
  // tracer, for about a second at most (500 times 2 ms).
  for (int i = 0; i < 500 && !std::all_of(threads.begin(), threads.end(), Traced); ++i) SleepMs(2);
  return s;
}

Strace Strace::Trace(pid_t pid, const std::string& calls, const std::string& file) {
  Strace s;
  s.file_ = file;
  s.pid_ = Launch({"/usr/bin/strace", "-f", "-q", "-e", "trace=" + calls, "-o", file, "-p",
                   std::to_string(pid)});
  auto threads = Threads(pid);
  for (int i = 0; i < 500 && !std::all_of(threads.begin(), threads.end(), Traced); ++i) SleepMs(2);
  return s;
}

std::string Strace::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    int status;
    ::waitpid(pid_, &status, 0);
    // strace writes its summary on the way out, so the file is read only after the wait. The reset
    // keeps a later Stop from signalling a reused pid.
    pid_ = -1;
  }
  std::string text = Slurp(file_);
  ::unlink(file_.c_str());
  return text;
}

std::uint64_t TotalCalls(const std::string& summary) {
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // The calls are the fourth column: "100.00 0.001234 5 240 3 total" gives 240. The size check
    // keeps that index in range.
    if (f.size() >= 4 && f.back() == "total") return std::strtoull(f[3].c_str(), nullptr, 10);
  }
  return 0;
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 50); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks an existing value, with no interpolation: for four values and p = 50, 1.5 rounds to
  // index 2, the third smallest.
  std::size_t i =
      static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// The clock is monotonic with an arbitrary origin, so only differences between two readings mean
// anything.
double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace bench

namespace bench {

struct RootThread::State {
  std::mutex mu;
  std::condition_variable cv;
  // Points at the caller's function, which stays alive because Run blocks until the job is done.
  const std::function<void()>* job = nullptr;
  bool done = false, quit = false;
  std::thread thread;
};

RootThread::RootThread() : s_(std::make_unique<State>()) {
  // The worker holds a plain pointer to the state; the destructor joins it before the state is
  // freed.
  s_->thread = std::thread([s = s_.get()] {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->cv.wait(lock, [&] { return s->job || s->quit; });
      if (s->quit) return;
      (*s->job)();
      // Cleared before the next wait, or the same job would run again.
      s->job = nullptr;
      s->done = true;
      s->cv.notify_all();
    }
  });
}

RootThread::~RootThread() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    s_->quit = true;
  }
  s_->cv.notify_all();
  s_->thread.join();
}

// Calls must not overlap, as there is one job slot and one done flag. The job runs with the mutex
// held, so it must not call Run on the same object, and an exception leaving it ends the program.
void RootThread::Run(const std::function<void()>& f) {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->done = false;
  s_->job = &f;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->done; });
}

// The user id goes last, because without root the thread could no longer change its groups. On
// false, the earlier steps stay in effect.
bool DropThreadTo(uid_t uid, gid_t gid) {
  // Raw calls: the C library's would change every thread of the process.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return false;
  if (::syscall(SYS_setresgid, gid, gid, gid) != 0) return false;
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) return false;
  // Changing credentials made the process undumpable; the daemon must still
  // be able to read our /proc entries as it does any client's.
  ::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

}  // namespace bench
