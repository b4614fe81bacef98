#include "keepawake/daemon/daemon_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/procfs.h"

namespace guardtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("write " + path.string());
}

// Reads what is there now without waiting; false at the end of the stream.
bool Drain(int fd, std::string& into) {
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

}  // namespace

Proc Proc::Spawn(const std::vector<std::string>& args, Options options) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
      ::pipe2(report, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only system calls from here on.
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int e = 0;
    if (options.user) {
      gid_t g = static_cast<gid_t>(*options.user);
      if (::setgroups(0, nullptr) || ::setresgid(g, g, g) ||
          ::setresuid(*options.user, *options.user, *options.user))
        e = errno;
    }
    if (e == 0) {
      ::execv(argv[0], argv.data());
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do n = ::read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  Proc p;
  p.pid_ = pid;
  p.in_ = in[1];
  p.out_ = out[0];
  p.err_ = err[0];
  ::fcntl(p.out_, F_SETFL, O_NONBLOCK);
  ::fcntl(p.err_, F_SETFL, O_NONBLOCK);
  if (n > 0) throw std::runtime_error("exec " + args[0] + ": " + std::strerror(e));
  return p;
}

Proc::Proc(Proc&& o) noexcept { *this = std::move(o); }

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    Close();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    outBuf_ = std::move(o.outBuf_);
    errBuf_ = std::move(o.errBuf_);
    seen_ = std::move(o.seen_);
  }
  return *this;
}

Proc::~Proc() { Close(); }

void Proc::Close() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  for (int* fd : {&in_, &out_, &err_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

std::optional<std::string> Proc::ReadLine(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (std::size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      seen_.push_back(line);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (!Drain(out_, outBuf_)) ::close(std::exchange(out_, -1));
  }
}

std::optional<std::string> Proc::ReadUntil(const std::function<bool(const std::string&)>& match,
                                           milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() < 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

void Proc::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child");
}

void Proc::CloseStdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

void Proc::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Proc::Wait(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (err_ >= 0) {
        ::fcntl(err_, F_SETFL, 0);
        Drain(err_, errBuf_);
      }
      return status;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string Proc::Errors() {
  if (err_ >= 0 && pid_ > 0) Drain(err_, errBuf_);
  return errBuf_;
}

bool IsReply(const std::string& line) { return line.rfind("reply ", 0) == 0; }
bool IsPush(const std::string& line) { return line.rfind("push ", 0) == 0; }

nlohmann::json Payload(const std::string& line) {
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(line.substr(space + 1), nullptr, false);
}

std::string Sandbox::Dir() { return GUARD_TEST_SANDBOX; }
std::string Sandbox::StateDir() { return Dir() + "/" GUARD_TEST_SANDBOX_STATE; }
std::string Sandbox::PmsetState() { return Dir() + "/" GUARD_TEST_SANDBOX_PMSET_STATE; }
std::string Sandbox::PowerRoot() { return Dir() + "/" GUARD_TEST_SANDBOX_POWER; }
std::string Sandbox::ServiceSocket(bool pre) {
  return Dir() + "/" GUARD_TEST_SANDBOX_RUN "/com.korvan.quor.keepawake" + (pre ? ".pre" : "");
}

void Sandbox::Reset() {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  ::chmod(Dir().c_str(), 0755);
  const fs::path power = PowerRoot();
  WriteFile(power / "sys/class/power_supply/AC/type", "Mains\n");
  WriteFile(power / "sys/class/power_supply/AC/online", "1\n");
  fs::create_directories(power / "sys/class/thermal");
  // The container probe's working directory: empty, root's.
  const fs::path empty = fs::path(Dir()) / GUARD_TEST_SANDBOX_EMPTY;
  fs::create_directories(empty);
  ::chmod(empty.c_str(), 0755);
  SetLid("open");
}

void Sandbox::SetLid(const std::string& state) {
  const fs::path dir = fs::path(PowerRoot()) / "proc/acpi/button/lid/LID0";
  fs::create_directories(dir);
  // Replaced whole, so a reader never sees half a line.
  WriteFile(dir / "state.new", "state:      " + state + "\n");
  fs::rename(dir / "state.new", dir / "state");
}

void Sandbox::SetSleepDisabled(bool disabled) {
  const fs::path file = PmsetState();
  const fs::path next = file.string() + ".new";
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0755);
  WriteFile(next, std::string("SleepDisabled ") + (disabled ? "1" : "0") + "\nlowpowermode 0\n");
  ::chmod(next.c_str(), 0644);
  fs::rename(next, file);
}

std::optional<bool> Sandbox::SleepDisabled() {
  std::ifstream in(PmsetState());
  if (!in) return false;  // a missing file means 0
  std::string name, value;
  while (in >> name >> value)
    if (name == "SleepDisabled") return value == "1";
  return false;
}

namespace {

// The hierarchy where an application launcher puts its units.
fs::path CgroupRoot() {
  if (fs::exists("/sys/fs/cgroup/cgroup.procs")) return "/sys/fs/cgroup";  // unified only
  if (fs::exists("/sys/fs/cgroup/unified/cgroup.procs")) return "/sys/fs/cgroup/unified";
  return "/sys/fs/cgroup/systemd";
}

}  // namespace

AppProcess::AppProcess(const std::string& appId, uid_t user) {
  proc_ = Proc::Spawn({"/usr/bin/sleep", "1000"}, {user});
  cgroup_ =
      (CgroupRoot() / ("app-" + appId + "-" + std::to_string(proc_.pid()) + ".scope")).string();
  fs::create_directory(cgroup_);
  std::ofstream procs(cgroup_ + "/cgroup.procs");
  procs << proc_.pid() << "\n";
  if (!procs.flush()) throw std::runtime_error("cannot put the process into " + cgroup_);
}

AppProcess::~AppProcess() {
  proc_ = Proc();  // killed and reaped: the cgroup is empty
  std::error_code ignored;
  fs::remove(cgroup_, ignored);
}

char AppProcess::State() const {
  auto dir = base::ProcDir::Open(proc_.pid());
  if (!dir.ok()) return '?';
  auto st = dir->Status();
  return st.ok() ? st->state : '?';
}

bool Eventually(const std::function<bool()>& done, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace guardtest
