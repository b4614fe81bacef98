// The floor of a lease start or end: the durable saves it needs (write a
// temporary file, sync it, rename it into place, sync the directory) and
// the power-tool runs, each spawned without copying this process. Usage:
//   guard-bench-lease-floor DIR SAVES RUNS PMSET BYTES
// Prints the wall time in milliseconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: guard-bench-lease-floor DIR SAVES RUNS PMSET BYTES\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const int saves = std::atoi(argv[2]), runs = std::atoi(argv[3]);
  char* pmset = argv[4];
  const std::string data(std::strtoul(argv[5], nullptr, 10), 'x');
  const std::string tmp = dir + "/floor.tmp", dst = dir + "/floor.json";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 1;

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < saves; ++i) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), dst.c_str()) != 0 ||
        ::fsync(dfd) != 0)
      return 1;
  }
  for (int i = 0; i < runs; ++i) {
    char arg1[] = "-g", arg2[] = "live";
    char* args[] = {pmset, arg1, arg2, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, pmset, &fa, nullptr, args, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid)
      return 1;
    posix_spawn_file_actions_destroy(&fa);
  }
  auto t1 = std::chrono::steady_clock::now();
  ::unlink(dst.c_str());
  std::printf("%.2f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  return 0;
}
