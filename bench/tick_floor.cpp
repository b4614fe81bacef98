// The floor of a monitoring tick: the same files read the cheapest way
// (openat on directories held open, one read each), the power tool's two
// reads every fifth round as the host's five-second cache needs them, and
// one status frame written to a peer. Usage:
//   guard-bench-tick-floor POWER_ROOT PMSET PEER_PID ROUNDS SLEEP_MS PUSH_BYTES
// Prints the main thread's CPU time and context switches per round.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::size_t ReadAt(int dir, const char* name, char* buf, std::size_t size) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, buf, size);
  ::close(fd);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Entry names of a directory held open (rewound each time).
std::vector<std::string> List(int dir) {
  std::vector<std::string> names;
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

void RunCapture(const char* path, const char* arg1, const char* arg2) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg1), const_cast<char*>(arg2),
                  nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, path, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  char buf[4096];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  int status;
  if (pid > 0) ::waitpid(pid, &status, 0);
}

std::pair<unsigned long long, unsigned long long> Self() {
  char buf[4096];
  unsigned long long ns = 0, cs = 0;
  int self = ::open("/proc/thread-self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t n = ReadAt(self, "schedstat", buf, sizeof buf - 1);
  buf[n] = 0;
  ns = std::strtoull(buf, nullptr, 10);
  n = ReadAt(self, "status", buf, sizeof buf - 1);
  buf[n] = 0;
  for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
    if (const char* at = std::strstr(buf, key))
      cs += std::strtoull(at + std::strlen(key), nullptr, 10);
  ::close(self);
  return {ns, cs};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs(
        "usage: guard-bench-tick-floor POWER_ROOT PMSET PEER_PID ROUNDS SLEEP_MS PUSH_BYTES\n",
        stderr);
    return 2;
  }
  const std::string root = argv[1];
  const char* pmset = argv[2];
  const std::string peer = std::string("/proc/") + argv[3];
  const int rounds = std::atoi(argv[4]);
  const long sleep_ms = std::atol(argv[5]);
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  // The peer reads on a thread of its own, outside what is measured.
  std::thread([fd = sv[1]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }).detach();
  const std::string push(std::strtoul(argv[6], nullptr, 10), 'x');

  auto dir = [](const std::string& p) {
    return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  };
  const int thermal = dir(root + "/sys/class/thermal");
  const int lid = dir(root + "/proc/acpi/button/lid");
  const int supplies = dir(root + "/sys/class/power_supply");
  const int proc = dir("/proc");
  char buf[4096];

  auto [ns0, cs0] = Self();
  for (int i = 0; i < rounds; ++i) {
    ReadAt(proc, "sys/kernel/random/boot_id", buf, sizeof buf);
    ReadAt(proc, (peer.substr(6) + "/stat").c_str(), buf, sizeof buf);
    ReadAt(proc, (peer.substr(6) + "/status").c_str(), buf, sizeof buf);
    for (const std::string& z : List(thermal))
      ReadAt(thermal, (z + "/temp").c_str(), buf, sizeof buf);
    for (const std::string& l : List(lid)) ReadAt(lid, (l + "/state").c_str(), buf, sizeof buf);
    for (const std::string& s : List(supplies)) {
      ReadAt(supplies, (s + "/type").c_str(), buf, sizeof buf);
      ReadAt(supplies, (s + "/scope").c_str(), buf, sizeof buf);
      ReadAt(supplies, (s + "/online").c_str(), buf, sizeof buf);
    }
    if (i % 5 == 0) {
      RunCapture(pmset, "-g", "live");
      RunCapture(pmset, "-g", "custom");
    }
    if (::write(sv[0], push.data(), push.size()) < 0) return 1;
    if (sleep_ms > 0) {
      timespec ts{sleep_ms / 1000, (sleep_ms % 1000) * 1000000};
      ::nanosleep(&ts, nullptr);
    }
  }
  auto [ns1, cs1] = Self();
  std::printf("%.1f %.2f\n", double(ns1 - ns0) / 1000.0 / rounds, double(cs1 - cs0) / rounds);
  return 0;
}
