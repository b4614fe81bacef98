// The client bridge and guardctl against the real sandboxed daemon: the
// daemon as a root process, the clients as `nobody`.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keepawake/daemon/daemon_test_support.h"

namespace keepawake::guardctl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace daemon::testing;

constexpr uid_t kOtherUser = 65533;  // neither root nor nobody

// What a terminal would show of `bytes`: carriage returns, line feeds and
// erasing to the end of the line are honoured, other control sequences
// (titles, colours) leave nothing on the screen.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
      if (j < bytes.size() && bytes[j] == 'K')
        rows.back().resize(std::min(col, rows.back().size()));
      i = j;
    } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
      std::size_t j = i + 2;
      while (j < bytes.size() && bytes[j] != '\007' &&
             !(bytes[j] == '\033' && j + 1 < bytes.size() && bytes[j + 1] == '\\'))
        ++j;
      i = j < bytes.size() && bytes[j] == '\033' ? j + 1 : j;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      std::string& row = rows.back();
      if (row.size() <= col) row.resize(col + 1, ' ');
      row[col++] = c;
    }
  }
  return rows;
}

// Runs `args` as `uid` on a new pseudo-terminal, in its foreground process
// group or, with `background`, in a group of its own as a shell's background
// job; everything it wrote there and its exit status.
std::pair<std::string, int> OnTerminal(const std::vector<std::string>& args, uid_t uid,
                                       bool background = false) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  argv.reserve(copy.size());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  winsize size{24, 80, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0 && background) {
    // The session leader keeps the terminal's foreground group.
    const pid_t job = ::fork();
    if (job > 0) {
      int status = 0;
      ::waitpid(job, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    if (job == 0) ::setpgid(0, 0);
  }
  if (pid == 0) {
    if (::setgroups(0, nullptr) || ::setresgid(uid, uid, uid) || ::setresuid(uid, uid, uid))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last writer is gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, status};
}

// Connects to `socket_path` as `uid`, sends `bytes`, and returns what came back.
std::string RawAs(uid_t uid, const std::string& socket_path, const std::string& bytes) {
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (uid != ::getuid() &&
        (::setgroups(0, nullptr) || ::setresgid(uid, uid, uid) || ::setresuid(uid, uid, uid)))
      ::_exit(1);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      (void)!::write(out[1], "connect-failed", 14);
      ::_exit(0);
    }
    (void)!::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(sock, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, n);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory that only `uid` may use, as its runtime directory.
std::string PrivateDir(uid_t uid) {
  char tmpl[] = "/tmp/guardctl-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  if (::chown(tmpl, uid, uid) != 0) return "";
  return tmpl;
}

// Every usage error is found before anything is asked of anyone, and exits 2
// with one line; the daemon is not even running here.
TEST(GuardctlLine, UsageErrorsExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"status", "extra"}, 2},
      {{"status", "--bogus"}, 2},
      {{"status", "--", "ls"}, 2},
      {{"--json=1", "status"}, 2},
      {{"hold"}, 2},
      {{"hold", "2x"}, 2},
      {{"hold", "0"}, 2},
      {{"hold", "59"}, 2},
      {{"hold", "8d"}, 2},
      {{"hold", "400d"}, 2},
      {{"hold", "1h", "--pause", "org.example.nowhere"}, 2},
      {{"hold", "1h", "--strict"}, 2},
      {{"hold", "--pid", "x"}, 2},
      {{"hold", "1h", "2h"}, 2},
      {{"hold", "1h", "--end-floor"}, 2},
      {{"hold", "1h", "--end-floor", "ten"}, 2},
      {{"hold", "1h", "--end-floor", "20", "--low-power-floor", "20"}, 2},
      {{"hold", "1h", "--end-floor", "5", "--end-floor", "6"}, 2},
      {{"hold", "1h", "--pause", "x"}, 2},
      {{"hold", "1h", "--hotspot", " "}, 2},
      {{"hold", "1h", "--hotspot", "net", "--scope", "ABC"}, 2},
      {{"hold", "1h", "--"}, 2},
      {{"hold", "1h", "--", "/nonexistent/command"}, 127},
      {{"hold", "1h", "--", "/etc/passwd"}, 126},
      {{"extend"}, 2},
      {{"extend", "59s"}, 2},
      {{"extend", "8d"}, 2},
      {{"end", "now"}, 2},
      {{"end", "--session", "x"}, 2},
      {{"save-secret"}, 2},
      {{"forget-secret"}, 2},
      {{"help", "bogus"}, 2},
      {{"--version"}, 0},
      {{"help"}, 0},
      {{"help", "hold"}, 0},
      {{"status", "--help"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {GUARDCTL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    Proc p = SpawnWithOutput(args);
    auto status = p.Wait(20s);
    ASSERT_TRUE(status.has_value()) << shown;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << shown;
    if (c.status == 0) continue;
    const std::string errors = p.Errors();
    EXPECT_EQ(errors.rfind("guardctl: ", 0), 0u) << shown << ": " << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << shown << ": " << errors;
    EXPECT_FALSE(p.ReadLine(100ms).has_value()) << shown;
  }
}

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::Reset();
    runtime_ = PrivateDir(kNobody);
    ASSERT_FALSE(runtime_.empty());
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    StartDaemon();
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(runtime_);
  }
  void StartDaemon() {
    // A killed daemon's sockets stay behind; only the new ones may count.
    fs::remove(Sandbox::ServiceSocket(false));
    fs::remove(Sandbox::ServiceSocket(true));
    daemon_ = SpawnWithOutput({GUARD_TEST_DAEMON});
    ASSERT_TRUE(Eventually([] { return fs::exists(Sandbox::ServiceSocket(true)); }, 20s))
        << daemon_.Errors();
  }
  // One request through the probe's bridge; its answer.
  json Ask(Proc& probe, const json& request) {
    probe.WriteLine(request.dump());
    auto line = probe.ReadUntil(IsReply, 20s);
    return line ? Payload(*line) : json(json::value_t::discarded);
  }
  static json Status(const json& reply) { return reply.value("status", json::object()); }

  // A hold without a terminal has said that its lease runs.
  static bool HoldRunning(Proc& p) { return p.Errors().rfind("guardctl: running, ", 0) == 0; }

  // guardctl as `user`: its exit status once done.
  static int Run(Proc& p) {
    auto status = p.Wait(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  Proc daemon_;
  std::string runtime_;
};

TEST_F(ClientEndToEnd, RootIsRefusedAtOnceWithoutAskingTheDaemon) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{GUARDCTL, "status"},
                                               std::vector<std::string>{GUARDCTL, "hold", "10m"}}) {
    const auto begin = std::chrono::steady_clock::now();
    Proc root = SpawnWithOutput(args);
    EXPECT_EQ(Run(root), 1);
    // Asking the daemon would have kept a root client waiting for 10 seconds;
    // the bound leaves room for a loaded machine starting a sanitized binary.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(root.Errors(),
              "guardctl: the guard daemon serves signed applications of ordinary users only; "
              "run guardctl as yourself, not as root\n");
  }
}

// One sentence that says what to do, however the daemon is missing, and for
// a copy of guardctl that the administrator did not install.
TEST_F(ClientEndToEnd, WhatCannotWorkIsSaidInOneSentence) {
  const std::string not_running =
      "guardctl: the guard daemon is not running; ask your administrator to install and start "
      "it\n";
  daemon_.Signal(SIGKILL);
  ASSERT_TRUE(daemon_.Wait(10s).has_value());
  ASSERT_TRUE(fs::exists(Sandbox::ServiceSocket(true)));  // left behind
  Proc stale = SpawnWithOutput({GUARDCTL, "status"}, kNobody);
  EXPECT_EQ(Run(stale), 1);
  EXPECT_EQ(stale.Errors(), not_running);
  fs::remove(Sandbox::ServiceSocket(false));
  fs::remove(Sandbox::ServiceSocket(true));
  Proc gone = SpawnWithOutput({GUARDCTL, "hold", "10m"}, kNobody);
  EXPECT_EQ(Run(gone), 1);
  EXPECT_EQ(gone.Errors(), not_running);

  // A copy the user owns carries no signature the daemon accepts.
  const std::string copy = runtime_ + "/guardctl";
  fs::copy_file(GUARDCTL, copy);
  ASSERT_EQ(::chown(copy.c_str(), kNobody, kNobody), 0);
  Proc unsigned_copy = SpawnWithOutput({copy, "status"}, kNobody);
  EXPECT_EQ(Run(unsigned_copy), 1);
  EXPECT_EQ(unsigned_copy.Errors(),
            "guardctl: this copy of guardctl is not signed for the guard daemon; use the guardctl "
            "your administrator installed\n");
}

TEST_F(ClientEndToEnd, AnotherTerminalExtendsAndEndsTheHold) {
  Proc lone = SpawnWithOutput({GUARDCTL, "extend", "10m"}, kNobody);
  EXPECT_EQ(Run(lone), 1);
  EXPECT_EQ(lone.Errors(),
            "guardctl: no guardctl hold of yours is running; start one with guardctl hold\n");

  Proc hold = SpawnWithOutput({GUARDCTL, "hold", "10m", "--json"}, kNobody);
  auto started = hold.ReadLine(20s);
  ASSERT_TRUE(started.has_value()) << hold.Errors();
  ASSERT_EQ(json::parse(*started)["status"]["phase"], "running");
  const std::string socket = runtime_ + "/guardctl.sock";
  ASSERT_TRUE(Eventually([&] { return fs::exists(socket); }, 10s));

  Proc extend = SpawnWithOutput({GUARDCTL, "extend", "30m", "--json"}, kNobody);
  auto line = extend.ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << extend.Errors();
  EXPECT_EQ(Run(extend), 0) << extend.Errors();
  json reply = json::parse(*line);
  EXPECT_EQ(reply["error"], "");
  EXPECT_GT(reply["status"]["remaining"].get<std::int64_t>(), 2300);

  // What the daemon applied, and a refusal that says how much would fit.
  Proc more = SpawnWithOutput({GUARDCTL, "extend", "5m"}, kNobody);
  line = more.ReadLine(20s);
  EXPECT_EQ(Run(more), 0) << more.Errors();
  EXPECT_EQ(line.value_or("").rfind("extended by 5m0s; the lease ends ", 0), 0u) << *line;
  EXPECT_NE(line.value_or("").find(" more can be added"), std::string::npos) << *line;
  Proc week = SpawnWithOutput({GUARDCTL, "extend", "7d"}, kNobody);
  EXPECT_EQ(Run(week), 1);
  EXPECT_EQ(week.Errors().rfind("guardctl: a lease never reaches more than 7 days ahead; at most "
                                "6d23h",
                                0),
            0u)
      << week.Errors();

  Proc status = SpawnWithOutput({GUARDCTL, "status", "--json"}, kNobody);
  line = status.ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << status.Errors();
  EXPECT_EQ(json::parse(*line)["status"]["owned"], true);  // asked by the hold itself

  // Peers the hold does not serve: root (another user) gets no answer;
  // garbage and oversize requests of the user are refused.
  EXPECT_EQ(RawAs(0, socket,
                  R"({"method":"end"})"
                  "\n"),
            "");
  EXPECT_NE(RawAs(kNobody, socket, "garbage\n").find("invalid-request"), std::string::npos);
  EXPECT_NE(RawAs(kNobody, socket, std::string(100000, 'x')).find("request-too-large"),
            std::string::npos);
  // Another user pointed at the hold's directory is stopped there.
  Proc other = SpawnWithOutput({GUARDCTL, "end"}, kOtherUser);
  EXPECT_EQ(Run(other), 1);
  EXPECT_NE(other.Errors().find("is not a private directory of yours"), std::string::npos)
      << other.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), true);

  Proc end = SpawnWithOutput({GUARDCTL, "end"}, kNobody);
  EXPECT_EQ(end.ReadLine(20s), "lease ended") << end.Errors();
  EXPECT_EQ(Run(end), 0);
  auto held = hold.Wait(20s);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(WIFEXITED(*held) && WEXITSTATUS(*held) == 0) << hold.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ClientEndToEnd, TheCommandsLinesStayWholeOnATerminal) {
  auto [bytes, status] =
      OnTerminal({GUARDCTL, "hold", "--", "sh", "-c", "echo a; sleep 2; echo b"}, kNobody);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes;
  const std::vector<std::string> rows = Screen(bytes);
  std::string screen;
  for (const std::string& row : rows) screen += row + "|\n";
  EXPECT_NE(std::find(rows.begin(), rows.end(), "a"), rows.end()) << screen;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "b"), rows.end()) << screen;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "guardctl: lease ended"), rows.end()) << screen;
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

// Only the terminal's foreground process draws on it: a background hold
// writes whole lines of news and no live line or title.
TEST_F(ClientEndToEnd, ABackgroundHoldDrawsNothingOnTheTerminal) {
  auto [front, front_status] = OnTerminal({GUARDCTL, "hold", "--", "sh", "-c", "sleep 2"}, kNobody);
  EXPECT_TRUE(WIFEXITED(front_status) && WEXITSTATUS(front_status) == 0) << front;
  EXPECT_NE(front.find("\033]2;guardctl: running"), std::string::npos) << front;
  auto [back, back_status] =
      OnTerminal({GUARDCTL, "hold", "--", "sh", "-c", "sleep 2"}, kNobody, /*background=*/true);
  EXPECT_TRUE(WIFEXITED(back_status) && WEXITSTATUS(back_status) == 0) << back;
  EXPECT_EQ(back.find("\033]2;"), std::string::npos) << back;
  EXPECT_EQ(back.find("running"), std::string::npos) << back;
  const std::vector<std::string> rows = Screen(back);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "guardctl: lease ended"), rows.end()) << back;
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

// --why is kept by the hold and shown by status through it; a hotspot with
// no saved password is never shown as joined.
TEST_F(ClientEndToEnd, StatusThroughTheHoldShowsItsReasonAndTheHotspotAsItIs) {
  Proc hold = SpawnWithOutput(
      {GUARDCTL, "hold", "10m", "--why", "nightly backup", "--hotspot", "NoSuchPhone"}, kNobody);
  ASSERT_TRUE(Eventually([&] { return hold.Errors().rfind("guardctl: running, ", 0) == 0; }, 20s))
      << hold.Errors();
  ASSERT_TRUE(Eventually([&] { return fs::exists(runtime_ + "/guardctl.sock"); }, 10s));
  Proc status = SpawnWithOutput({GUARDCTL, "status"}, kNobody);
  EXPECT_EQ(Run(status), 0) << status.Errors();
  std::string shown;
  while (auto l = status.ReadLine(1s)) shown += *l + "\n";
  EXPECT_NE(shown.find("for:       nightly backup\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("hotspot:   "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("joined,"), std::string::npos) << shown;
  Proc json_status = SpawnWithOutput({GUARDCTL, "status", "--json"}, kNobody);
  auto line = json_status.ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << json_status.Errors();
  EXPECT_EQ(json::parse(*line)["hold"]["why"], "nightly backup");
  hold.Signal(SIGINT);
  EXPECT_EQ(Run(hold), 0) << hold.Errors();
  const std::string said = hold.Errors();
  EXPECT_EQ(said.find("hotspot joined"), std::string::npos) << said;
  EXPECT_EQ(said.find("hotspot online"), std::string::npos) << said;
}

// hold --pid ends the lease when that process exits; a process of another
// user is refused before anything is asked.
TEST_F(ClientEndToEnd, HoldFollowsAProcess) {
  Proc other = SpawnWithOutput({GUARDCTL, "hold", "--pid", std::to_string(daemon_.Pid())}, kNobody);
  EXPECT_EQ(Run(other), 2);
  EXPECT_NE(other.Errors().find("that process is not yours"), std::string::npos) << other.Errors();

  Proc sleeper = SpawnWithOutput({"/bin/sleep", "3"}, kNobody);
  const std::string pid = std::to_string(sleeper.Pid());
  Proc hold = SpawnWithOutput({GUARDCTL, "hold", "--pid", pid}, kNobody);
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == true; }, 10s));
  ASSERT_TRUE(sleeper.Wait(20s).has_value());
  EXPECT_EQ(Run(hold), 0) << hold.Errors();
  EXPECT_NE(hold.Errors().find("guardctl: process " + pid + " is gone; lease ended\n"),
            std::string::npos)
      << hold.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

// The lease's time runs out under a command that goes on: said once, and
// --strict exits 124 once the command is done. A lease lasts at least a
// minute, so this test does too.
TEST_F(ClientEndToEnd, ALeaseThatRunsOutUnderItsCommandIsSaidOnce) {
  Proc hold = SpawnWithOutput(
      {GUARDCTL, "hold", "60s", "--strict", "--", "sh", "-c", "sleep 65; exit 0"}, kNobody);
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == true; }, 10s));
  auto status = hold.Wait(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 124) << hold.Errors();
  const std::string said = hold.Errors();
  EXPECT_EQ(said.substr(said.find('\n') + 1),
            "guardctl: the lease is over: its time is up; the command goes on without it\n")
      << said;
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

TEST_F(ClientEndToEnd, ForgetSecretUndoesSaveSecret) {
  Proc save = SpawnWithOutput({GUARDCTL, "save-secret", "Phone"}, kNobody);
  save.WriteLine("correct horse");
  save.CloseStdin();
  EXPECT_EQ(Run(save), 0) << save.Errors();
  Proc forget = SpawnWithOutput({GUARDCTL, "forget-secret", "Phone"}, kNobody);
  EXPECT_EQ(forget.ReadLine(20s), "password forgotten for Phone") << forget.Errors();
  EXPECT_EQ(Run(forget), 0);
  Proc again = SpawnWithOutput({GUARDCTL, "forget-secret", "Phone"}, kNobody);
  EXPECT_EQ(Run(again), 1);
  EXPECT_EQ(again.Errors(), "guardctl: no password is saved for Phone\n");
}

// Holds of one user share the first one's lease: it lasts while any needs
// it, each exits with its own command's status, and status lists them.
TEST_F(ClientEndToEnd, HoldsOfOneUserShareOneLease) {
  Proc first = SpawnWithOutput({GUARDCTL, "hold", "--", "sh", "-c", "sleep 2; exit 4"}, kNobody);
  ASSERT_TRUE(Eventually([&] { return HoldRunning(first); }, 20s)) << first.Errors();
  ASSERT_TRUE(Eventually([&] { return fs::exists(runtime_ + "/guardctl.sock"); }, 10s));
  Proc second = SpawnWithOutput(
      {GUARDCTL, "hold", "10m", "--why", "render", "--", "sh", "-c", "sleep 5; exit 5"}, kNobody);
  ASSERT_TRUE(Eventually(
      [&] { return second.Errors().find("sharing the lease") != std::string::npos; }, 20s))
      << second.Errors();
  Proc status = SpawnWithOutput({GUARDCTL, "status"}, kNobody);
  EXPECT_EQ(Run(status), 0) << status.Errors();
  std::string shown;
  while (auto l = status.ReadLine(1s)) shown += *l + "\n";
  EXPECT_NE(shown.find("hold:      pid " + std::to_string(first.Pid()) + ", sh, while it runs"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(", sh, until "), std::string::npos) << shown;
  EXPECT_NE(shown.find(", for render\n"), std::string::npos) << shown;

  // The first command is done; the lease goes on for the second.
  ASSERT_TRUE(Eventually(
      [&] { return first.Errors().find("of yours still need") != std::string::npos; }, 20s))
      << first.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), true);
  EXPECT_EQ(Run(second), 5) << second.Errors();
  EXPECT_EQ(Run(first), 4) << first.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);

  // Another user is refused while a lease is in force.
  Proc again = SpawnWithOutput({GUARDCTL, "hold", "10m"}, kNobody);
  ASSERT_TRUE(Eventually([&] { return HoldRunning(again); }, 20s)) << again.Errors();
  const std::string other_dir = PrivateDir(kOtherUser);
  ::setenv("XDG_RUNTIME_DIR", other_dir.c_str(), 1);
  Proc other = SpawnWithOutput({GUARDCTL, "hold", "10m"}, kOtherUser);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  EXPECT_EQ(Run(other), 1);
  EXPECT_EQ(other.Errors(), "guardctl: a lease is already in force; see guardctl status\n");
  fs::remove_all(other_dir);

  // The serving hold killed: the daemon ends its lease, and the joined hold
  // says so once while its command goes on.
  Proc joined = SpawnWithOutput({GUARDCTL, "hold", "--", "sh", "-c", "sleep 3; exit 3"}, kNobody);
  ASSERT_TRUE(Eventually(
      [&] { return joined.Errors().find("sharing the lease") != std::string::npos; }, 20s))
      << joined.Errors();
  again.Signal(SIGKILL);
  ASSERT_TRUE(again.Wait(10s).has_value());
  EXPECT_EQ(Run(joined), 3);
  const std::string said = joined.Errors();
  EXPECT_EQ(said.substr(said.rfind('\n', said.size() - 2) + 1),
            "guardctl: the lease is over: the hold that held it is gone; the command goes on "
            "without it\n")
      << said;
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == false; }, 10s));
}

TEST_F(ClientEndToEnd, AMissingCommandStartsNoLease) {
  Sandbox::SetSleepDisabled(false);
  const fs::path state = Sandbox::Dir() + "/pmset/settings";
  const std::string before = ReadFile(state);
  const auto written = fs::last_write_time(state);
  for (auto [command, exit_status] :
       {std::pair{"/nonexistent/command", 127}, std::pair{"no-such-command-anywhere", 127},
        std::pair{"/etc/passwd", 126}}) {
    Proc hold = SpawnWithOutput({GUARDCTL, "hold", "2h", "--", command}, kNobody);
    EXPECT_EQ(Run(hold), exit_status) << command;
    EXPECT_EQ(hold.Errors().rfind("guardctl: ", 0), 0u) << hold.Errors();
  }
  EXPECT_EQ(ReadFile(state), before);
  EXPECT_EQ(fs::last_write_time(state), written);
  Proc status = SpawnWithOutput({GUARDCTL, "status", "--json"}, kNobody);
  auto line = status.ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << status.Errors();
  EXPECT_EQ(json::parse(*line)["status"]["sessionId"], "");
}

TEST_F(ClientEndToEnd, GuardctlHoldsWhileItsCommandRuns) {
  Proc hold = SpawnWithOutput({GUARDCTL, "hold", "90s", "--", "sleep", "2"}, kNobody);
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == true; }, 10s));
  auto status = hold.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hold.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
  // Without a terminal: a line when the lease starts and one when it ends.
  const std::string lines = hold.Errors();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(lines.rfind("guardctl: running, ", 0), 0u) << lines;
  EXPECT_NE(lines.find("\nguardctl: lease ended\n"), std::string::npos) << lines;

  Proc check = SpawnWithOutput({GUARDCTL, "--json", "status"}, kNobody);
  auto line = check.ReadLine(20s);
  ASSERT_TRUE(line.has_value()) << check.Errors();
  json reply = json::parse(*line);
  EXPECT_EQ(reply["status"]["phase"], "off");
  EXPECT_EQ(reply["status"]["reason"], "user-ended");

  // --quiet: nothing but errors.
  Proc quiet = SpawnWithOutput({GUARDCTL, "hold", "--quiet", "--", "sleep", "1"}, kNobody);
  EXPECT_EQ(Run(quiet), 0) << quiet.Errors();
  EXPECT_EQ(quiet.Errors(), "");

  // The command's failure is guardctl's, and the lease still ends.
  Proc failing = SpawnWithOutput({GUARDCTL, "hold", "90s", "--", "sh", "-c", "exit 3"}, kNobody);
  status = failing.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

TEST_F(ClientEndToEnd, GuardctlEndsTheLeaseOnInterrupt) {
  Proc hold = SpawnWithOutput({GUARDCTL, "--json", "hold", "10m"}, kNobody);
  auto started = hold.ReadLine(20s);
  ASSERT_TRUE(started.has_value()) << hold.Errors();
  EXPECT_EQ(json::parse(*started)["status"]["phase"], "running");
  hold.Signal(SIGINT);
  auto status = hold.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hold.Errors();
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

// The service stopping ends the lease and says so: hold tells it apart from
// a failure. A killed daemon told nobody anything: that stays a lost
// connection, and its lease is left for recovery.
TEST_F(ClientEndToEnd, HoldSaysWhenTheServiceStoppedAndEndedTheLease) {
  const std::string stopped =
      "guardctl: the guard service stopped and ended the lease; nothing is left changed";
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> command;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"stopped", SIGTERM, {}, 3, stopped + "\n"},
      {"stopped, with a command",
       SIGTERM,
       {"--", "sh", "-c", "sleep 2; exit 7"},
       7,
       stopped + "; the command goes on without it\n"},
      {"killed",
       SIGKILL,
       {},
       1,
       "guardctl: the lease is over: the connection to the daemon was lost; check with guardctl "
       "status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox::Reset();
    StartDaemon();
    std::vector<std::string> args = {GUARDCTL, "hold", "10m"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Proc hold = SpawnWithOutput(args, kNobody);
    // The start's answer has come: the lease holds.
    ASSERT_TRUE(Eventually([&] { return hold.Errors().rfind("guardctl: running, ", 0) == 0; }, 20s))
        << hold.Errors();
    ASSERT_EQ(Sandbox::SleepDisabled(), true);
    daemon_.Signal(c.signal);
    ASSERT_TRUE(daemon_.Wait(20s).has_value());
    EXPECT_EQ(Run(hold), c.status) << hold.Errors();
    // Without a terminal: the line of the start, then the one of the end.
    const std::string said = hold.Errors();
    EXPECT_EQ(said.substr(said.find('\n') + 1), c.said) << said;
    EXPECT_EQ(Sandbox::SleepDisabled(), c.signal == SIGKILL);
  }
}

TEST_F(ClientEndToEnd, BridgeFollowsTheDaemon) {
  Proc probe = SpawnWithOutput({GUARD_PROBE}, kNobody);
  json reply = Ask(probe, {{"method", "status"}});
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(Status(reply)["phase"], "off");

  reply =
      Ask(probe,
          {{"method", "start"},
           {"config",
            {{"seconds", 600}, {"lowPowerFloor", 20}, {"endFloor", 10}, {"apps", json::array()}}}});
  ASSERT_EQ(reply["error"], "") << reply;
  EXPECT_EQ(Status(reply)["phase"], "running");
  EXPECT_EQ(Status(reply)["owned"], true);
  const std::string session = Status(reply)["sessionId"];
  const std::uint64_t started = Status(reply)["revision"];

  // The tick pushes reach the cache without any call.
  EXPECT_TRUE(Eventually(
      [&] {
        return Status(Ask(probe, {{"method", "cached-status"}}))["revision"] > started + 3;
      },
      10s));

  // Legacy calls go out on the plain service, rewritten: "recover" reaches
  // the engine (another process's view: the owner lives), "legacy-status"
  // reads without touching the cache.
  json legacy = Ask(probe, {{"method", "legacy-recover"}, {"sessionId", session}});
  EXPECT_EQ(legacy["error"], "another-owner") << legacy;
  legacy = Ask(probe, {{"method", "legacy-status"}});
  EXPECT_EQ(legacy["error"], "") << legacy;
  EXPECT_EQ(Status(legacy)["phase"], "running");

  // The daemon dies: the cache says so, and the lease awaits recovery.
  daemon_.Signal(SIGKILL);
  ASSERT_TRUE(daemon_.Wait(10s).has_value());
  EXPECT_TRUE(Eventually(
      [&] {
        return Status(Ask(probe, {{"method", "cached-status"}}))["reason"] == "helper-disconnected";
      },
      10s));
  json cached = Ask(probe, {{"method", "cached-status"}});
  EXPECT_EQ(Status(cached)["phase"], "recovery-needed");
  EXPECT_EQ(Status(cached)["sessionId"], session);
  EXPECT_EQ(cached["error"], "helper-disconnected");

  // A new daemon: the next call opens a new connection, whose first reply
  // is taken whatever its revision.
  StartDaemon();
  reply = Ask(probe, {{"method", "status"}});
  EXPECT_EQ(reply["error"], "") << reply;
  EXPECT_NE(Status(reply)["reason"], "helper-disconnected");
  EXPECT_LT(Status(reply)["revision"].get<std::uint64_t>(), started + 3);

  // The restarted daemon restores what it did on its first tick.
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == false; }, 10s));
}

}  // namespace
}  // namespace keepawake::guardctl
