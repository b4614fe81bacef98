#include "sysproc/sysproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sysproc/spawn.h"

namespace sysproc {

namespace {

// How often the context is looked at while nothing else happens.
constexpr int kSliceMs = 20;

// Owns a started child until it is reaped: on every way out its whole
// process group is killed and the leader reaped, so none is left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    KillGroup();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t Pid() const { return pid_; }
  bool Reaped() const { return reaped_; }
  int Status() const { return status_; }

  // True once the leader has exited. It stays a zombie, so its process
  // group id cannot be reused while the group is killed.
  bool Exited() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  void KillGroup() const { ::kill(-pid_, SIGKILL); }
  // Kills what is left of the group, then reaps the leader.
  void Finish() {
    if (reaped_) return;
    KillGroup();
    while (::waitpid(pid_, &status_, 0) < 0) {
      if (errno != EINTR) {
        status_ = 0;
        break;
      }
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

base::Error Failure(const std::string& message, RunFailure f, base::Error cause = {}) {
  return base::Error::WithPayload(message, f, std::move(cause));
}

base::Error StartFailure(const Command& cmd, const base::Error& cause) {
  return Failure("start " + cmd.path + ": " + cause.Message(), {FailureKind::kStart}, cause);
}

// A pipe from the child: its read end stays here, non-blocking.
struct Pipe {
  base::UniqueFd read_end, write_end;
  bool Open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end = base::UniqueFd(p[0]);
    write_end = base::UniqueFd(p[1]);
    ::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK);
    return true;
  }
};

// Reads what is ready on `fd`: false at end of file.
bool Drain(int fd, Writer* sink) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink->Write(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

void Capture::Write(std::string_view data) {
  if (limit_ && data_.size() + data.size() > *limit_) {
    data_.append(data.substr(0, *limit_ - data_.size()));
    truncated_ = true;
    return;
  }
  data_.append(data);
}

std::optional<FailureKind> KindOf(const base::Error& err) {
  const RunFailure* f = err.As<RunFailure>();
  if (!f) return std::nullopt;
  return f->kind;
}

Command CommandContext(std::shared_ptr<base::Context> ctx, std::string path,
                       std::vector<std::string> args) {
  Command cmd;
  cmd.ctx = std::move(ctx);
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  return cmd;
}

base::Error Command::Run() const {
  const std::shared_ptr<base::Context> context = ctx ? ctx : base::Context::Background();
  if (base::Error err = context->Err(); !err.Ok()) return StartFailure(*this, err);

  Pipe out, errors;
  if (stdout_sink && !out.Open()) return StartFailure(*this, base::Errno(errno, "pipe"));
  if (stderr_sink && !errors.Open()) return StartFailure(*this, base::Errno(errno, "pipe"));
  base::Result<Spawned> spawned = Spawn(*this, out.write_end.Get(), errors.write_end.Get());
  if (!spawned.Ok()) return StartFailure(*this, spawned.Error());
  out.write_end.Reset();
  errors.write_end.Reset();
  Child child(spawned->pid);
  base::UniqueFd report = std::move(spawned->status);
  ::fcntl(report.Get(), F_SETFL, O_NONBLOCK);

  // Wakes as soon as the leader exits; without it the slices notice.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));

  StartReport start{};
  std::size_t start_len = 0;
  bool exited = false;
  while (true) {
    if (!exited && child.Exited()) {
      exited = true;
      child.Finish();  // its leftovers go with it
    }
    if (exited && !out.read_end.Valid() && !errors.read_end.Valid() && !report.Valid()) break;
    if (!context->Err().Ok()) break;

    pollfd fds[4];
    nfds_t n = 0;
    if (out.read_end.Valid()) fds[n++] = {out.read_end.Get(), POLLIN, 0};
    if (errors.read_end.Valid()) fds[n++] = {errors.read_end.Get(), POLLIN, 0};
    if (report.Valid()) fds[n++] = {report.Get(), POLLIN, 0};
    if (!exited && pidfd.Valid()) fds[n++] = {pidfd.Get(), POLLIN, 0};
    if (::poll(fds, n, kSliceMs) < 0 && errno != EINTR) break;
    if (out.read_end.Valid() && !Drain(out.read_end.Get(), stdout_sink)) out.read_end.Reset();
    if (errors.read_end.Valid() && !Drain(errors.read_end.Get(), stderr_sink))
      errors.read_end.Reset();
    if (report.Valid()) {
      ssize_t got = ::read(report.Get(), reinterpret_cast<char*>(&start) + start_len,
                           sizeof start - start_len);
      if (got > 0)
        start_len += static_cast<std::size_t>(got);
      else if (got == 0 || errno != EAGAIN)
        report.Reset();  // closed by exec or exit
    }
  }

  if (start_len == sizeof start) {
    child.Finish();
    return StartFailure(*this, StartCause(start, *this));
  }
  if (!exited || out.read_end.Valid() || errors.read_end.Valid() || report.Valid()) {
    // The limit ended the run, or left output unfinished: nothing is trusted.
    child.Finish();
    base::Error cause = !context->Err().Ok() ? context->Err() : base::Errno(errno, "poll");
    return Failure(path + " killed: " + cause.Message(), {FailureKind::kKilled}, cause);
  }
  int status = child.Status();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    RunFailure f{FailureKind::kExit, WEXITSTATUS(status), 0};
    return Failure(path + " exited with status " + std::to_string(f.exit_status), f);
  }
  RunFailure f{FailureKind::kKilled, 0, WTERMSIG(status)};
  return Failure(path + " killed by signal " + std::to_string(f.signal), f);
}

}  // namespace sysproc
