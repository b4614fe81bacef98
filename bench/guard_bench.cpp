// The bench driver: runs the sandboxed daemon and the floor programs side by
// side and prints one table, each figure beside its floor. Built and run by
// scripts/bench; it runs as root (the daemon serves only as root).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "bench/frame_socket.h"
#include "bench/sandbox.h"
#include "keepawake/host/native_host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bench;

const std::string kEchoDir = kSandbox + "/echo";
const std::string kEchoSocket = kEchoDir + "/echo.sock";
const std::string kBenchApp = "org.example.bench";

// One row of the table.
struct Row {
  std::string figure;
  double value = 0;
  std::optional<double> floor;
  std::string target;
  std::string unit;
  std::optional<double> ratio;  // when not value / floor: the median of paired rounds' ratios
};
std::vector<Row> rows;

void Add(std::string figure, double value, std::optional<double> floor, std::string target = "") {
  rows.push_back({std::move(figure), value, floor, std::move(target), "", std::nullopt});
  std::fprintf(stderr, "  %-52s %10.1f\n", rows.back().figure.c_str(), value);
}

void PrintTable() {
  std::printf("\n%-54s %11s %11s %8s  %s\n", "figure", "guard", "floor", "ratio", "target");
  for (const Row& r : rows) {
    std::printf("%-54s %11.1f", r.figure.c_str(), r.value);
    if (r.floor && *r.floor > 0)
      std::printf(" %11.1f %7.2fx", *r.floor, r.ratio.value_or(r.value / *r.floor));
    else
      std::printf(" %11s %8s", "-", "-");
    std::printf("  %s\n", r.target.c_str());
  }
}

// A server under test: a process and the socket it serves.
struct Server {
  pid_t pid = -1;
  std::string socket;
};

// Starts `args` and waits for the first reply to a status request over
// `socket`; the time from start to that reply in ms.
double StartServer(const std::vector<std::string>& args, Server& s) {
  const bool echo = args.size() > 1;  // the daemon takes no arguments
  s.socket = echo ? args[1] : kPre;
  double t0 = NowUs();
  s.pid = echo ? Launch(args) : AsRoot([&] { return Launch(args); });
  for (;;) {
    if (auto c = FrameSocket::Connect(s.socket))
      if (c->Call(kStatus, 5000)) return (NowUs() - t0) / 1000.0;
    if (NowUs() - t0 > 20e6) {
      std::fprintf(stderr, "guard-bench: %s did not answer\n", args[0].c_str());
      std::exit(1);
    }
    ::usleep(100);
  }
}

double StartupMs(const std::vector<std::string>& args) {
  Server s;
  const double ms = StartServer(args, s);
  AsRoot([&] { KillAndReap(s.pid); });
  return ms;
}

struct RoundTrips {
  double median_us = 0, p99_us = 0, cpu_us = 0, switches = 0, syscalls = 0;
};

RoundTrips MeasureRoundTrips(const Server& s, FrameSocket& c, int n, bool count_syscalls = true) {
  RoundTrips r;
  for (int i = 0; i < 200; ++i) c.Call(kStatus);
  std::vector<double> t;
  t.reserve(n);
  Usage u0 = AsRoot([&] { return UsageOf(s.pid); });
  for (int i = 0; i < n; ++i) {
    double a = NowUs();
    if (!c.Call(kStatus)) std::exit(1);
    t.push_back(NowUs() - a);
  }
  Usage u1 = AsRoot([&] { return UsageOf(s.pid); });
  r.median_us = Median(t);
  r.p99_us = Percentile(t, 99);
  r.cpu_us = (u1.cpu_us - u0.cpu_us) / n;
  r.switches = double(u1.switches - u0.switches) / n;
  if (!count_syscalls) return r;
  const int m = 300;
  Strace st = AsRoot([&] { return Strace::Count(Threads(s.pid), kSandbox + "/strace.rt"); });
  for (int i = 0; i < m; ++i) c.Call(kStatus);
  r.syscalls = double(TotalCalls(AsRoot([&] { return st.Stop(); }))) / m;
  return r;
}

// The daemon and the echo floor measured in turns, so that both see the
// machine as it was in each round: one machine's load moves the floor
// itself by half from one minute to the next.
struct Paired {
  std::vector<RoundTrips> guard, floor;
};

Paired MeasurePaired(const Server& s, FrameSocket& c, const Server& e, FrameSocket& ec) {
  const int rounds = 5, n = 1000;
  Paired p;
  for (int r = 0; r < rounds; ++r) {
    p.floor.push_back(MeasureRoundTrips(e, ec, n, r == 0));
    p.guard.push_back(MeasureRoundTrips(s, c, n, r == 0));
  }
  return p;
}

// A figure of rounds measured in turns: the medians of both sides, and the
// median of the rounds' ratios.
void AddRounds(std::string figure, const std::vector<double>& guard,
               const std::vector<double>& floor, std::string target) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < guard.size(); ++i)
    if (floor[i] > 0) ratio.push_back(guard[i] / floor[i]);
  Add(std::move(figure), Median(guard), Median(floor), std::move(target));
  if (!ratio.empty()) rows.back().ratio = Median(ratio);
}

void AddPaired(std::string figure, const Paired& p, double RoundTrips::*field,
               std::string target = "") {
  std::vector<double> guard, floor;
  for (std::size_t i = 0; i < p.guard.size(); ++i) {
    guard.push_back(p.guard[i].*field);
    floor.push_back(p.floor[i].*field);
  }
  AddRounds(std::move(figure), guard, floor, std::move(target));
}

double Throughput(const std::string& socket, int clients, int ms) {
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const double until = NowUs() + ms * 1000.0;
  threads.reserve(clients);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      auto c = FrameSocket::Connect(socket);
      if (!c) return;
      long k = 0;
      while (NowUs() < until && c->Call(kStatus)) ++k;
      done += k;
    });
  for (auto& t : threads) t.join();
  return done / (ms / 1000.0);
}

// Pushes waiting on `c`, read without blocking.
int DrainPushes(FrameSocket& c) {
  int n = 0;
  while (auto f = c.Read(0))
    if (f->kind == ipc::FrameKind::kMessage) ++n;
  return n;
}

// Counts of a traced system call among strace's output lines.
int CountCalls(const std::string& trace, const std::string& call) {
  int n = 0;
  std::size_t pos = 0;
  while ((pos = trace.find(call + "(", pos)) != std::string::npos) {
    if (pos == 0 || trace[pos - 1] == ' ' || trace[pos - 1] == '\n') ++n;
    pos += call.size();
  }
  return n;
}

// Children that only wait, to fill the process table.
std::vector<pid_t> Sleepers(int n) {
  std::vector<pid_t> pids;
  pid_t parent = ::getpid();
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

double TimeMs(const std::function<void()>& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    double a = NowUs();
    f();
    t.push_back((NowUs() - a) / 1000.0);
  }
  return Median(t);
}

// A figure of `pairs` runs of `guard` and `floor` in turns, each going first
// in every other pair, so that both see the machine as it was in each: the
// medians of both sides, and the median of the pairs' ratios. Start-ups and
// whole programs vary by half from one run to the next on a shared machine.
void AddInTurns(std::string figure, int pairs, const std::function<double()>& guard,
                const std::function<double()>& floor, std::string target) {
  std::vector<double> g, f;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      b = floor();
      a = guard();
    } else {
      a = guard();
      b = floor();
    }
    g.push_back(a);
    f.push_back(b);
  }
  AddRounds(std::move(figure), g, f, std::move(target));
}

}  // namespace

int main() {  // NOLINT(bugprone-exception-escape): a failure ends the run with its message
  if (::geteuid() != 0) {
    std::fputs("guard-bench: run as root\n", stderr);
    return 2;
  }
  const std::string daemon = GUARD_BENCH_DAEMON, echo = GUARD_BENCH_ECHO;
  const std::string pmset = GUARD_BENCH_PMSET;
  ResetSandbox(kEchoDir);
  RootThread root_thread;
  root = &root_thread;
  if (!DropThreadTo(65534, 65534)) {
    std::perror("guard-bench: cannot become nobody");
    return 1;
  }

  std::fputs("guard-bench: the daemon, idle\n", stderr);
  Server d;
  StartServer({daemon}, d);
  std::size_t reply_size = 0;
  {
    auto c = FrameSocket::Connect(d.socket);
    auto reply = c ? c->Call(kStatus) : std::nullopt;
    if (!reply) {
      std::fputs("guard-bench: no status reply\n", stderr);
      return 1;
    }
    reply_size = reply->size();
  }
  SleepMs(1500);  // past the start-up and the first connection's end
  {
    // Apart: attaching strace itself switches the traced threads.
    const int window = 6000;
    Usage u0 = AsRoot([&] { return UsageOf(d.pid); });
    SleepMs(window);
    Usage u1 = AsRoot([&] { return UsageOf(d.pid); });
    Strace st = AsRoot([&] { return Strace::Count(Threads(d.pid), kSandbox + "/strace.idle"); });
    SleepMs(window);
    double calls = double(TotalCalls(AsRoot([&] { return st.Stop(); })));
    Add("idle: wake-ups per minute", double(u1.switches - u0.switches) * 60000.0 / window,
        std::nullopt, "0");
    Add("idle: syscalls per minute", calls * 60000.0 / window, std::nullopt, "0");
    Add("idle: RSS (KiB)", double(AsRoot([&] { return RssKiB(d.pid); })), std::nullopt,
        "no worse (was ~6040)");
  }

  std::fputs("guard-bench: the echo floor\n", stderr);
  const std::vector<std::string> echo_args = {echo, kEchoSocket, std::to_string(reply_size)};
  Server e;
  StartServer(echo_args, e);
  auto echo_client = FrameSocket::Connect(e.socket);
  if (!echo_client) return 1;
  double echo_rate = Throughput(e.socket, 8, 2000);

  std::fputs("guard-bench: status requests\n", stderr);
  long rss_before = AsRoot([&] { return RssKiB(d.pid); });
  // 100 clients, 25 at a time: the daemon serves at most 32 connections.
  for (int group = 0; group < 4; ++group) {
    std::vector<FrameSocket> many;
    for (int i = 0; i < 25; ++i)
      if (auto c = FrameSocket::Connect(d.socket)) {
        c->Call(kStatus);
        many.push_back(std::move(*c));
      }
    SleepMs(100);
  }
  SleepMs(500);
  long rss_after = AsRoot([&] { return RssKiB(d.pid); });
  {
    auto c = FrameSocket::Connect(d.socket);
    if (!c) return 1;
    const Paired p = MeasurePaired(d, *c, e, *echo_client);
    AddPaired("status round trip, median (us)", p, &RoundTrips::median_us, "<= 1.2x");
    AddPaired("status round trip, p99 (us)", p, &RoundTrips::p99_us, "<= 2x");
    AddPaired("server CPU per status request (us)", p, &RoundTrips::cpu_us, "<= 1.3x");
    AddPaired("context switches per status request", p, &RoundTrips::switches, "<= 1.5");
    Add("syscalls per status request", p.guard[0].syscalls, p.floor[0].syscalls);
  }
  Add("status requests/s, 8 clients", Throughput(d.socket, 8, 2000), echo_rate);
  Add("RSS growth after 100 clients came and left (KiB)", double(rss_after - rss_before),
      std::nullopt, "<= 256");
  {
    // guardctl as the package ships it: Release, stripped, owned by root.
    const std::string shipped = kSandbox + "/guardctl";
    AsRoot([&] {
      fs::copy_file(GUARD_BENCH_GUARDCTL, shipped, fs::copy_options::overwrite_existing);
      RunOutput({"/usr/bin/strip", shipped});
      ::chmod(shipped.c_str(), 0755);
    });
    const std::vector<std::string> guardctl = {shipped, "status"};
    const std::vector<std::string> bare = {GUARD_BENCH_STATUS_FLOOR, d.socket};
    AddInTurns(
        "guardctl status, end to end (ms)", 41,
        [&] { return TimeMs([&] { RunOutput(guardctl); }, 1); },
        [&] { return TimeMs([&] { RunOutput(bare); }, 1); }, "<= 2x");
  }

  std::fputs("guard-bench: lease start and end\n", stderr);
  auto owner = FrameSocket::Connect(d.socket);
  std::vector<double> starts, ends;
  for (int i = 0; i < 4; ++i) {
    double a = NowUs();
    std::string session = Session(owner->Call(StartRequest()));
    double b = NowUs();
    if (session.empty()) return 1;
    owner->Call(EndRequest(session));
    double c = NowUs();
    if (i > 0) {  // the first pays for the cold start of everything
      starts.push_back((b - a) / 1000.0);
      ends.push_back((c - b) / 1000.0);
    }
    SleepMs(200);
  }
  const std::string traced = "execve,rename,renameat,renameat2";
  auto saves = [](const std::string& t) {
    return CountCalls(t, "rename") + CountCalls(t, "renameat") + CountCalls(t, "renameat2");
  };
  Strace st = AsRoot([&] { return Strace::Trace(d.pid, traced, kSandbox + "/strace.start"); });
  std::string session = Session(owner->Call(StartRequest()));
  std::string trace = AsRoot([&] { return st.Stop(); });
  const int start_runs = CountCalls(trace, "execve"), start_saves = saves(trace);
  st = AsRoot([&] { return Strace::Trace(d.pid, traced, kSandbox + "/strace.end"); });
  owner->Call(EndRequest(session));
  trace = AsRoot([&] { return st.Stop(); });
  const int end_runs = CountCalls(trace, "execve"), end_saves = saves(trace);

  const std::string floor_dir = kSandbox + "/floor";
  auto floor_ms = [&](int saves, int runs) {
    return AsRoot([&] {
      fs::create_directories(floor_dir);
      std::vector<double> t;
      t.reserve(3);
      for (int i = 0; i < 3; ++i)
        t.push_back(std::atof(RunOutput({GUARD_BENCH_LEASE_FLOOR, floor_dir, std::to_string(saves),
                                         std::to_string(runs), pmset, "600"})
                                  .c_str()));
      return Median(t);
    });
  };
  Add("lease start (ms), saves " + std::to_string(start_saves) + ", tool runs " +
          std::to_string(start_runs),
      Median(starts), floor_ms(start_saves, start_runs), "<= 1.5x");
  Add("lease end (ms), saves " + std::to_string(end_saves) + ", tool runs " +
          std::to_string(end_runs),
      Median(ends), floor_ms(end_saves, end_runs), "<= 1.5x");

  std::fputs("guard-bench: ticks with a lease held\n", stderr);
  session = Session(owner->Call(StartRequest()));
  if (session.empty()) return 1;
  {
    const Paired p = MeasurePaired(d, *owner, e, *echo_client);
    AddPaired("status round trip with a lease, median (us)", p, &RoundTrips::median_us, "<= 1.2x");
    AddPaired("server CPU per status request with a lease (us)", p, &RoundTrips::cpu_us, "<= 1.3x");
    AddPaired("context switches per status request with a lease", p, &RoundTrips::switches,
              "<= 1.5");
  }
  {
    // The floor runs beside the daemon, at the tick's pace and through the
    // same windows: rounds 10 ms apart keep warm the caches that a tick once
    // a second finds cold, and a floor run apart saw another machine.
    const int window_s = 20, strace_s = 10;
    const std::string push_bytes = std::to_string(owner->last_push().size() + 40);
    auto floor_args = [&](int rounds) {
      return std::vector<std::string>{GUARD_BENCH_TICK_FLOOR,
                                      kSandbox + "/power",
                                      pmset,
                                      std::to_string(::getpid()),
                                      std::to_string(rounds),
                                      "1000",
                                      push_bytes};
    };
    // Whole ticks, from one push to the one `window_s` ticks later: a window
    // of seconds held one tick, and one run of the tool, more or less.
    auto next_push = [&] {
      while (auto f = owner->Read(3000))
        if (f->kind == ipc::FrameKind::kMessage) return;
    };
    DrainPushes(*owner);
    Started floor = AsRoot([&] { return Start(floor_args(window_s)); });
    next_push();
    Usage u0 = AsRoot([&] { return UsageOf(d.pid); });
    for (int i = 0; i < window_s; ++i) next_push();
    Usage u1 = AsRoot([&] { return UsageOf(d.pid); });
    const int ticks = window_s;
    double floor_cpu = 0, floor_switches = 0;
    std::sscanf(Finish(floor).c_str(), "%lf %lf", &floor_cpu, &floor_switches);

    // The floor's calls per round: a run without rounds gives what its
    // start and end cost.
    auto floor_calls = [&](int rounds) {
      const std::string file = kSandbox + "/strace.floor" + std::to_string(rounds);
      std::vector<std::string> traced = {"/usr/bin/strace", "-c", "-q", "-o", file};
      for (const std::string& a : floor_args(rounds)) traced.push_back(a);
      return traced;
    };
    auto total = [](const std::string& file) {
      std::ifstream in(file);
      return double(TotalCalls(
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
    };
    Strace tst = AsRoot([&] { return Strace::Count(Threads(d.pid), kSandbox + "/strace.tick"); });
    Started traced_floor = AsRoot([&] { return Start(floor_calls(strace_s)); });
    SleepMs(strace_s * 1000);
    double calls = double(TotalCalls(AsRoot([&] { return tst.Stop(); })));
    int straced = std::max(1, DrainPushes(*owner));
    Finish(traced_floor);
    AsRoot([&] { RunOutput(floor_calls(0)); });
    const double floor_per_round = (total(kSandbox + "/strace.floor" + std::to_string(strace_s)) -
                                    total(kSandbox + "/strace.floor0")) /
                                   strace_s;
    Add("plain tick: CPU (us)", (u1.cpu_us - u0.cpu_us) / ticks, floor_cpu, "<= 1.3x");
    Add("plain tick: syscalls", calls / straced, floor_per_round, "<= 1.3x");
    Add("plain tick: context switches", double(u1.switches - u0.switches) / ticks, floor_switches);
  }
  owner->Call(EndRequest(session));

  std::fputs("guard-bench: the process table\n", stderr);
  auto tables = [&](const std::string& label) {
    AsRoot([&] {
      keepawake::host::NativeHost host;
      auto listing = [&] { (void)host.Processes(); };  // timed only
      auto ps = [&] { RunOutput({"/usr/bin/ps", "-e"}); };
      Add(label, TimeMs(listing, 5), TimeMs(ps, 5), "as fast as ps -e");
    });
  };
  tables("process table (ms)");
  std::vector<pid_t> sleepers = Sleepers(2000);
  tables("process table, 2 000 more processes (ms)");

  std::fputs("guard-bench: lid closing with 2 000 more processes\n", stderr);
  session = Session(owner->Call(StartRequest({kBenchApp})));
  if (session.empty()) return 1;
  {
    std::atomic<bool> stop{false};
    double worst = 0;
    std::thread poller([&] {
      auto c = FrameSocket::Connect(d.socket);
      while (c && !stop) {
        double a = NowUs();
        if (!c->Call(kStatus)) break;
        worst = std::max(worst, NowUs() - a);
        ::usleep(500);
      }
    });
    SleepMs(300);
    AsRoot([] { SetLid("closed"); });
    SleepMs(2500);
    stop = true;
    poller.join();
    Add("longest status wait around the lid-close tick (ms)", worst / 1000.0, std::nullopt,
        "<= 20");
    AsRoot([] { SetLid("open"); });
    SleepMs(1500);
  }
  owner->Call(EndRequest(session));
  for (pid_t p : sleepers) KillAndReap(p);

  std::fputs("guard-bench: start-up\n", stderr);
  owner.reset();
  // From its start through every client above, a lease and a lid-close pause.
  echo_client.reset();
  const long echo_peak = PeakRssKiB(e.pid);
  KillAndReap(e.pid);
  Add("resident peak, VmHWM (KiB)", double(AsRoot([&] { return PeakRssKiB(d.pid); })),
      double(echo_peak), "< 8192");
  AsRoot([&] { KillAndReap(d.pid); });
  AddInTurns(
      "start-up to first reply (ms)", 21, [&] { return StartupMs({daemon}); },
      [&] { return StartupMs(echo_args); }, "<= 2x");

  PrintTable();
  std::ifstream load("/proc/loadavg");
  std::string l1, l5;
  load >> l1 >> l5;
  std::printf("(each figure beside its floor from the same run; load average %s %s on %u cores)\n",
              l1.c_str(), l5.c_str(), std::thread::hardware_concurrency());
  return 0;
}
