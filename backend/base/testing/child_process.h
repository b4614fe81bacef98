// Test support: a real child process running another program, killed and
// reaped when the object goes. Header-only; only tests include it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace base::testing {

struct SpawnOptions {
  std::optional<uid_t> user;     // run as this user (and its own group)
  std::vector<std::string> env;  // extra "NAME=value"; "{pid}" becomes the child's id
  bool stdin_pipe = true;        // stdin from a pipe that the parent holds open
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `args[0]` with `args`; returns once the program runs (or throws).
  static ChildProcess Spawn(const std::vector<std::string>& args, const SpawnOptions& opts = {}) {
    // Everything the child needs is prepared here: after fork it only makes
    // system calls.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<std::pair<std::size_t, std::size_t>> holes;  // (entry, offset) of "{pid}"
    for (const std::string& e : opts.env) {
      std::string s = e;
      if (std::size_t at = s.find("{pid}"); at != std::string::npos) {
        s.replace(at, 5, std::string(10, ' '));
        holes.emplace_back(envs.size(), at);
      }
      envs.push_back(s);
    }
    std::vector<char*> argv, envp;
    std::vector<std::string> args_copy = args;
    for (std::string& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2], in[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opts.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      pid_t self = ::getpid();
      for (auto [entry, at] : holes) {
        char* p = envp[entry] + at;
        char digits[12];
        int n = 0;
        for (pid_t v = self; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        int k = 0;
        while (n > 0) p[k++] = digits[--n];
        // Remove the padding left over from the placeholder.
        char* rest = p + 10;
        char* dst = p + k;
        while ((*dst++ = *rest++) != '\0') {
        }
      }
      if (in[0] >= 0) ::dup2(in[0], 0);
      int err = 0;
      if (opts.user) {
        gid_t g = static_cast<gid_t>(*opts.user);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 ||
            ::setresuid(*opts.user, *opts.user, *opts.user) != 0)
          err = errno;
      }
      if (err == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        err = errno;
      }
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    if (in[0] >= 0) ::close(in[0]);
    int err = 0;
    ssize_t n;
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    ChildProcess child;
    child.pid_ = pid;
    child.stdin_ = in[1];
    if (n > 0) {
      child.Wait();
      throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(err));
    }
    return child;
  }

  ChildProcess(ChildProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), stdin_(std::exchange(o.stdin_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      Kill();
      pid_ = std::exchange(o.pid_, -1);
      stdin_ = std::exchange(o.stdin_, -1);
    }
    return *this;
  }
  ~ChildProcess() { Kill(); }

  pid_t pid() const { return pid_; }
  // Closes the child's stdin (a helper reading it then exits).
  void CloseStdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  // Reaps the child; the wait status.
  int Wait() {
    CloseStdin();
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseStdin();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace base::testing
