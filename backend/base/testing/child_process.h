// Test support: a real child process running another program, killed and
// reaped when the object goes; optionally with its standard output and error
// held by the test. Header-only; only tests include it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base::testing {

struct SpawnOptions {
  std::optional<uid_t> user;     // run as this user (and its own group)
  std::vector<std::string> env;  // extra "NAME=value"; "{pid}" becomes the child's id
  bool stdin_pipe = true;        // stdin from a pipe that the parent holds open
  bool capture_output = false;   // stdout and stderr to pipes the parent reads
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

    int report[2], in[2] = {-1, -1}, out[2] = {-1, -1}, err_out[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opts.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opts.capture_output && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err_out, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe");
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
      if (out[1] >= 0) ::dup2(out[1], 1);
      if (err_out[1] >= 0) ::dup2(err_out[1], 2);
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
    for (int fd : {in[0], out[1], err_out[1]})
      if (fd >= 0) ::close(fd);
    int err = 0;
    ssize_t n;
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    ChildProcess child;
    child.pid_ = pid;
    child.stdin_ = in[1];
    child.out_ = out[0];
    child.err_ = err_out[0];
    for (int fd : {child.out_, child.err_})
      if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (n > 0) {
      child.Wait();
      throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(err));
    }
    return child;
  }

  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      Close();
      pid_ = std::exchange(o.pid_, -1);
      stdin_ = std::exchange(o.stdin_, -1);
      out_ = std::exchange(o.out_, -1);
      err_ = std::exchange(o.err_, -1);
      status_ = std::exchange(o.status_, std::nullopt);
      out_buf_ = std::move(o.out_buf_);
      err_buf_ = std::move(o.err_buf_);
      seen_ = std::move(o.seen_);
    }
    return *this;
  }
  ~ChildProcess() { Close(); }

  pid_t Pid() const { return pid_; }
  // Closes the child's stdin (a helper reading it then exits).
  void CloseStdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  void WriteLine(const std::string& line) {
    std::string text = line + "\n";
    if (stdin_ < 0 ||
        ::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to child");
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Reaps the child; the wait status.
  int Wait() {
    CloseStdin();
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = status;
    }
    return status_.value_or(0);
  }
  // The wait status once the child ended, or nothing while it still runs
  // after `timeout` (stdin stays open).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;  // reaped before (never -1: that waits for any child)
    const auto until = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        if (err_ >= 0) {
          ::fcntl(err_, F_SETFL, 0);
          Drain(err_, err_buf_);
        }
        return status;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseStdin();
  }

  // With capture_output only:
  // The next line of standard output (without its line feed), or nothing
  // when none came within `timeout` or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (std::size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        seen_.push_back(line);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!Drain(out_, out_buf_)) ::close(std::exchange(out_, -1));
    }
  }
  // Lines until one satisfies `match` (returned), or nothing by `timeout`.
  // Every line read is kept in seen().
  std::optional<std::string> ReadUntil(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() < 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }
  const std::vector<std::string>& Seen() const { return seen_; }
  // Everything on standard error so far (after Wait: all of it).
  std::string Errors() {
    if (err_ >= 0 && pid_ > 0) Drain(err_, err_buf_);
    return err_buf_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what is there now without waiting; false at the end of the stream.
  static bool Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return true;  // EAGAIN
    }
  }
  void Close() {
    Kill();
    for (int* fd : {&out_, &err_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }

  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;  // once reaped
  std::string out_buf_, err_buf_;
  std::vector<std::string> seen_;
};

}  // namespace base::testing
