// The soak: the sandboxed daemon under a mixed load for MINUTES (default 30).
// Status floods on kept connections, short connections, clients killed in
// the middle of a request, a lease started, extended and ended (or dropped
// with its connection) over and over, and the lid closed and opened with a
// real application process paused and continued. Prints the daemon's
// descriptors, threads and resident memory at the start and every minute,
// and every wrong answer as it happens; exits 1 when there was one or when
// the three did not stay flat. Built and run by scripts/soak, as root.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/procfs.h"
#include "bench/bench_util.h"
#include "bench/frame_socket.h"
#include "bench/sandbox.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bench;

constexpr uid_t kNobody = 65534;

std::atomic<bool> stopping{false};
std::atomic<long> requests{0};
std::atomic<long> wrong{0};
// What the load did, so that a quiet run cannot pass for a busy one.
std::atomic<long> leases{0}, pauses{0}, killed{0};
std::mutex print_mu;

void Wrong(const std::string& what) {
  const long n = ++wrong;
  std::lock_guard<std::mutex> lock(print_mu);
  if (n <= 100) std::printf("soak: wrong answer: %s\n", what.c_str());
  std::fflush(stdout);
}

// A status reply as every client must get it: a status and no error.
bool GoodStatus(const std::optional<std::string>& reply) {
  if (!reply) return false;
  json j = json::parse(*reply, nullptr, false);
  return j.is_object() && j.value("error", "x").empty() && j.contains("status") &&
         j["status"].is_object() && j["status"].value("phase", "") != "";
}

void Check(const std::optional<std::string>& reply, const std::string& what) {
  ++requests;
  if (!GoodStatus(reply)) Wrong(what + ": " + reply.value_or("no reply"));
}

// A reply to a change of the owner's: any reply without an error.
void CheckAccepted(const std::optional<std::string>& reply, const std::string& what) {
  ++requests;
  json j = json::parse(reply.value_or(""), nullptr, false);
  if (!j.is_object() || j.value("error", "x") != "")
    Wrong(what + ": " + reply.value_or("no reply"));
}

std::mt19937& Rng() {
  thread_local std::mt19937 rng(std::random_device{}());
  return rng;
}
int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng()); }

// An application's process: `sleep` as nobody, not a descendant of the lease
// owner (this program), whose own tree is never paused, in the cgroup that
// names it as the application `app`.
struct App {
  pid_t pid = -1;
  std::string cgroup;
};

App StartApp(const std::string& app, int seconds) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  const std::string secs = std::to_string(seconds);
  pid_t mid = ::fork();
  if (mid == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/sleep", "sleep", secs.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(p[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(p[1]);
  App a;
  if (::read(p[0], &a.pid, sizeof a.pid) != sizeof a.pid) std::exit(1);
  ::close(p[0]);
  ::waitpid(mid, nullptr, 0);
  AsRoot([&] {
    const std::string root =
        fs::exists("/sys/fs/cgroup/cgroup.procs") ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
    a.cgroup = root + "/app-" + app + "-" + std::to_string(a.pid) + ".scope";
    fs::create_directory(a.cgroup);
    std::ofstream(a.cgroup + "/cgroup.procs") << a.pid << "\n";
  });
  return a;
}

char StateOf(pid_t pid) {
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return '?';
  auto st = dir->Status();
  return st.Ok() ? st->state : '?';
}

// Whether `pid` runs (is not stopped) within `ms`.
bool RunsWithin(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (StateOf(pid) != 'T') return true;
    SleepMs(20);
  }
  return false;
}

int Descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

struct Sample {
  int fds = 0;
  std::size_t threads = 0;
  long rss = 0;
};

Sample SampleOf(pid_t daemon) {
  return AsRoot([&] {
    return Sample{Descriptors(daemon), Threads(daemon).size(), RssKiB(daemon)};
  });
}

// Kept connections asking for the status as fast as the daemon answers;
// each is replaced now and then.
void Flood() {
  while (!stopping) {
    auto c = FrameSocket::Connect(kPre);
    if (!c) {
      Wrong("flood: cannot connect");
      SleepMs(100);
      continue;
    }
    // Fast, but leaving the machine to the rest of the load.
    for (int i = 0; i < 2000 && !stopping; ++i) {
      Check(c->Call(kStatus), "flood status");
      ::usleep(500);
    }
  }
}

// The request frame of a status, for a child that may not allocate.
std::string StatusFrame() {
  ipc::Frame f{ipc::FrameKind::kRequest, 1, {}};
  f.message.Set("request", kStatus);
  auto bytes = ipc::EncodeFrame(f);
  return bytes.Ok() ? *bytes : std::string();
}

// Short connections, half-written frames, and clients killed mid-request.
void Churn() {
  const std::string frame = StatusFrame();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  kPre.copy(addr.sun_path, sizeof addr.sun_path - 1);
  while (!stopping) {
    const int kind = Between(0, 9);
    if (kind < 6) {
      auto c = FrameSocket::Connect(kPre);
      if (!c)
        Wrong("churn: cannot connect");
      else
        Check(c->Call(kStatus), "short connection status");
    } else if (kind < 8) {
      if (auto c = FrameSocket::Connect(kPre))
        c->WriteAll(std::string_view(frame).substr(0, Between(1, int(frame.size()) - 1)));
    } else {
      pid_t pid = ::fork();
      if (pid == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
          (void)!::write(fd, frame.data(), frame.size());
        for (;;) ::pause();
      }
      if (pid > 0) {
        ::usleep(static_cast<useconds_t>(Between(0, 3000)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ++killed;
      }
    }
    ::usleep(static_cast<useconds_t>(Between(0, 5000)));
  }
}

// Leases one after the other, each extended every second for a while, then
// ended, or dropped with its connection (the daemon's client-exit rule).
// Once a lease is over the application must run again.
void Leases(const std::string& app, pid_t app_pid) {
  while (!stopping) {
    auto owner = FrameSocket::Connect(kPre);
    if (!owner) {
      Wrong("lease: cannot connect");
      SleepMs(500);
      continue;
    }
    ++requests;
    const std::string session = Session(owner->Call(StartRequest({app})));
    if (session.empty()) {
      Wrong("lease: start refused");
      SleepMs(1000);
      continue;
    }
    ++leases;
    for (int s = Between(2, 8); s > 0 && !stopping; --s) {
      SleepMs(1000);
      CheckAccepted(owner->Call(ExtendRequest(session, 60)), "lease: extend");
    }
    if (Between(0, 3) == 0) {
      owner.reset();  // gone without a word
    } else {
      CheckAccepted(owner->Call(EndRequest(session)), "lease: end");
    }
    if (!RunsWithin(app_pid, 3000))
      Wrong("lease: the application is still stopped after the lease");
    SleepMs(Between(100, 1000));
  }
}

// The lid, closed and opened at random; once open, the application must run
// again within a few ticks.
void Lid(pid_t app_pid) {
  while (!stopping) {
    AsRoot([] { SetLid("closed"); });
    SleepMs(Between(1500, 4000));
    if (StateOf(app_pid) == 'T') ++pauses;
    AsRoot([] { SetLid("open"); });
    if (!RunsWithin(app_pid, 3000))
      Wrong("lid: the application is still stopped with the lid open");
    SleepMs(Between(500, 3000));
  }
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string l1, l5, l15;
  in >> l1 >> l5 >> l15;
  return l1 + " " + l5 + " " + l15;
}

void Print(const char* when, const Sample& s) {
  std::lock_guard<std::mutex> lock(print_mu);
  std::printf(
      "soak: %-10s descriptors %3d  threads %3zu  resident %6ld KiB  requests %8ld  "
      "leases %4ld  pauses %4ld  killed clients %5ld  wrong %ld  load %s\n",
      when, s.fds, s.threads, s.rss, requests.load(), leases.load(), pauses.load(), killed.load(),
      wrong.load(), Load().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a failure ends the run
  if (::geteuid() != 0) {
    std::fputs("guard-soak: run as root\n", stderr);
    return 2;
  }
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 30;
  if (minutes < 1) {
    std::fputs("guard-soak: MINUTES is a whole number from 1\n", stderr);
    return 2;
  }
  ResetSandbox(kSandbox + "/soak");
  RootThread root_thread;
  root = &root_thread;
  if (!DropThreadTo(kNobody, kNobody)) {
    std::perror("guard-soak: cannot become nobody");
    return 1;
  }
  const pid_t daemon = AsRoot([] { return Launch({GUARD_BENCH_DAEMON}); });
  for (int i = 0;; ++i) {
    auto c = FrameSocket::Connect(kPre);
    if (c && c->Call(kStatus)) break;
    if (i > 200) {
      std::fputs("guard-soak: the daemon did not answer\n", stderr);
      return 1;
    }
    SleepMs(100);
  }
  const std::string app = "org.example.soak.run" + std::to_string(::getpid());
  const App a = StartApp(app, minutes * 60 + 300);

  std::vector<std::thread> load;
  load.reserve(6);
  for (int i = 0; i < 3; ++i) load.emplace_back(Flood);
  load.emplace_back(Churn);
  load.emplace_back(Leases, app, a.pid);
  load.emplace_back(Lid, a.pid);

  SleepMs(5000);
  const Sample first = SampleOf(daemon);
  Print("start", first);
  Sample last = first;
  for (int m = 1; m <= minutes; ++m) {
    SleepMs(60000);
    last = SampleOf(daemon);
    Print(("minute " + std::to_string(m)).c_str(), last);
  }
  stopping = true;
  for (auto& t : load) t.join();
  const bool alive = AsRoot([&] { return ::kill(daemon, 0) == 0; });
  AsRoot([&] {
    ::kill(a.pid, SIGKILL);
    KillAndReap(daemon);
    std::error_code ignored;
    for (int i = 0; i < 50 && !fs::remove(a.cgroup, ignored); ++i) SleepMs(100);
  });

  // Flat: within a few connections' descriptors, a thread, and 1 MiB.
  const bool flat = last.fds - first.fds <= 8 && last.threads <= first.threads + 1 &&
                    last.rss - first.rss <= 1024;
  std::printf(
      "soak: %d minutes, %ld requests, %ld leases, %ld pauses, %ld clients killed, %ld "
      "wrong answers; descriptors %d -> %d, threads %zu -> %zu, resident %ld -> %ld KiB: "
      "%s%s\n",
      minutes, requests.load(), leases.load(), pauses.load(), killed.load(), wrong.load(),
      first.fds, last.fds, first.threads, last.threads, first.rss, last.rss,
      flat ? "flat" : "NOT flat", alive ? "" : "; the daemon died");
  return wrong == 0 && flat && alive ? 0 : 1;
}
