/*
 * Runs real programs through Command::Run and checks their output, the kind of failure, and that
 * no process is left behind. Most tests build a Command with Shell, attach Capture sinks that live
 * in the test body, and run it synchronously. Scripts that start background processes print their
 * pid, so the test can look for them in /proc afterwards. NoChildLeft looks at the whole test
 * process, so it holds only while no other child is alive.
 */
#include "sysproc/sysproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace sysproc {
namespace {

using namespace std::chrono_literals;

// Setting env replaces the whole environment, so scripts that call head, sleep or id get their
// search path from here.
const std::vector<std::string> kPath = {"PATH=/usr/bin:/bin"};

Command Shell(std::string script, std::chrono::milliseconds limit = 10s) {
  // The last "sh" becomes $0 of the script, so an argument pushed onto args later arrives as $1.
  return CommandContext(base::Context::WithTimeout(limit), "/bin/sh",
                        {"-c", std::move(script), "sh"});
}

// Gone, or a zombie that is no longer ours: either way no longer running.
bool DeadOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that is gone has no stat file, and reading a line from the unopened stream fails as
  // well.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain a space or ')', hence the search
  // from the end: "42 (sleep) Z 1" gives "Z", two characters past the last ')'.
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// A SIGKILL sent to another process lands asynchronously: give it a moment.
bool NotRunning(pid_t pid) {
  // 500 rounds of 10 ms allow about five seconds before the process counts as still running.
  for (int i = 0; i < 500; ++i) {
    if (DeadOrZombie(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// With WNOHANG, waitpid returns 0 for a child still running and a pid for a zombie; only a process
// without any children gets ECHILD.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Run, PassesArgumentsEnvironmentAndDirectory) {
  Capture out;
  Command cmd = Shell(R"sh(printf '%s|%s|%s|%s' "$0" "$1" "$FOO" "$(pwd)")sh");
  cmd.args.push_back("one two");
  cmd.env = std::vector<std::string>{"FOO=bar"};
  cmd.dir = "/usr";
  cmd.stdout_sink = &out;
  ASSERT_TRUE(cmd.Run().Ok()) << "run";
  EXPECT_EQ(out.Data(), "sh|one two|bar|/usr");
}

TEST(Run, ChildSeesOnlyNullInputAndErrorAndNoOtherDescriptor) {
  base::UniqueFd leak(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leak.Valid());
  Capture out;
  Command cmd = Shell(R"sh(for f in /proc/$$/fd/*; do echo "${f##*/} $(readlink $f)"; done)sh");
  cmd.env = kPath;
  cmd.stdout_sink = &out;
  ASSERT_TRUE(cmd.Run().Ok());
  // The loop's own command substitution may show one more pipe; the leaked
  // descriptor must not appear.
  EXPECT_NE(out.Data().find("0 /dev/null\n"), std::string::npos) << out.Data();
  EXPECT_NE(out.Data().find("2 /dev/null\n"), std::string::npos) << out.Data();
  EXPECT_EQ(out.Data().find(std::to_string(leak.Get()) + " /dev/null"), std::string::npos)
      << out.Data();
}

// Each stream to its own sink, even when the child fills both and fails;
// a bounded sink never holds the child up.
TEST(Run, StandardErrorGoesToItsOwnSink) {
  // The bound of 16 is chosen to cut inside the zero bytes that follow the text line.
  Capture out, errors(16);
  // 100000 bytes are more than a pipe holds by default, so head finishes only if Run keeps
  // draining after the sink is full.
  Command cmd = Shell("echo out; echo 'first line' >&2; head -c 100000 /dev/zero >&2; exit 3");
  cmd.env = kPath;
  cmd.stdout_sink = &out;
  cmd.stderr_sink = &errors;
  base::Error err = cmd.Run();
  EXPECT_EQ(KindOf(err), FailureKind::kExit);
  EXPECT_EQ(out.Data(), "out\n");
  // "first line\n" takes 11 of the 16 bytes, which leaves room for 5 zeros.
  EXPECT_EQ(errors.Data(), std::string("first line\n") + std::string(5, '\0'));
  EXPECT_TRUE(errors.Truncated());
}

TEST(Run, TellsTheFailuresApart) {
  struct Case {
    const char* name;
    Command cmd;
    FailureKind kind;
    std::string message;
  };
  // The script itself would succeed; the child fails at chdir, before the shell is executed.
  Command bad_dir = Shell("true");
  bad_dir.dir = "/nonexistent-dir";
  Case cases[] = {
      {"missing program", CommandContext(base::Context::WithTimeout(5s), "/nonexistent/tool", {}),
       FailureKind::kStart, "start /nonexistent/tool: exec: No such file or directory"},
      {"not executable", CommandContext(base::Context::WithTimeout(5s), "/etc/passwd", {}),
       FailureKind::kStart, "start /etc/passwd: exec: Permission denied"},
      {"bad directory", bad_dir, FailureKind::kStart,
       "start /bin/sh: chdir /nonexistent-dir: No such file or directory"},
      {"exit status", Shell("exit 3"), FailureKind::kExit, "/bin/sh exited with status 3"},
      {"signal", Shell("kill -TERM $$"), FailureKind::kKilled, "/bin/sh killed by signal 15"},
  };
  for (Case& c : cases) {
    base::Error err = c.cmd.Run();
    ASSERT_FALSE(err.Ok()) << c.name;
    EXPECT_EQ(KindOf(err), c.kind) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  EXPECT_EQ(Shell("exit 3").Run().As<RunFailure>()->exit_status, 3);
  // Children that failed before exec must have been reaped too, not just those that ran.
  EXPECT_TRUE(NoChildLeft());
}

TEST(Run, TimeLimitKillsTheWholeGroup) {
  Capture out;
  // The shell prints the background sleep's pid at once, then blocks in the second sleep until the
  // limit ends the run.
  Command cmd = Shell("sleep 30 & echo $!; sleep 30", 300ms);
  cmd.env = kPath;
  cmd.stdout_sink = &out;
  base::Error err = cmd.Run();
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(KindOf(err), FailureKind::kKilled);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
  pid_t sleeper = std::atoi(out.Data().c_str());
  ASSERT_GT(sleeper, 0) << out.Data();
  // The sleeper is the shell's child, not ours, so waitpid cannot tell about it and /proc has to.
  EXPECT_TRUE(NotRunning(sleeper));
  EXPECT_TRUE(NoChildLeft());
}

TEST(Run, LeftoversDieWithTheCommand) {
  Capture out;
  // The background sleep keeps standard output open; the run must not wait for it.
  Command cmd = Shell("sleep 30 & echo $!");
  cmd.env = kPath;
  cmd.stdout_sink = &out;
  // The shell has already exited with status 0 when its group is killed, and killing a zombie does
  // not change that status.
  ASSERT_TRUE(cmd.Run().Ok());
  pid_t sleeper = std::atoi(out.Data().c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(NotRunning(sleeper));
  EXPECT_TRUE(NoChildLeft());
}

TEST(Run, CancelKillsAndSaysSo) {
  // The limit is far beyond the 100 ms delay, so cancellation is what ends the run.
  auto ctx = base::Context::WithTimeout(30s);
  Command cmd = CommandContext(ctx, "/bin/sleep", {"30"});
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  base::Error err = cmd.Run();
  // Joined before the checks, because destroying a thread that is still joinable terminates the
  // program.
  canceler.join();
  EXPECT_EQ(KindOf(err), FailureKind::kKilled);
  EXPECT_TRUE(err.Is(base::ErrCanceled()));

  // An ended context starts nothing.
  base::Error late = CommandContext(ctx, "/bin/true", {}).Run();
  // Run looks at the context before it spawns, so this is a failure to start, not a kill.
  EXPECT_EQ(KindOf(late), FailureKind::kStart);
  EXPECT_TRUE(late.Is(base::ErrCanceled()));
}

TEST(Capture, BoundKeepsTheFirstBytesAndNeverStopsTheChild) {
  // Exactly at the bound nothing is lost, one byte more marks the capture truncated, and 1 MiB
  // also overfills the pipe many times.
  const std::pair<int, bool> cases[] = {{1024, false}, {1025, true}, {1 << 20, true}};
  for (auto [size, truncated] : cases) {
    Capture out(1024);
    Command cmd = Shell("head -c " + std::to_string(size) + " /dev/zero");
    cmd.env = kPath;
    cmd.stdout_sink = &out;
    ASSERT_TRUE(cmd.Run().Ok()) << size;
    EXPECT_EQ(out.Data(), std::string(1024, '\0')) << size;
    EXPECT_EQ(out.Truncated(), truncated) << size;
  }
}

TEST(Run, RunsUnderTheGivenUserAndOnlyItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  Capture out(1024);
  Command cmd = Shell("id -u; id -g; id -G", 5s);
  cmd.env = kPath;
  // The child changes directory after it has dropped its credentials, so this must be a directory
  // the new user may enter.
  cmd.dir = "/";
  cmd.credentials = Credentials{65534, 65534, {65534}};
  cmd.stdout_sink = &out;
  ASSERT_TRUE(cmd.Run().Ok());
  // The last line is the full group list; a supplementary group kept from root would show up
  // there.
  EXPECT_EQ(out.Data(), "65534\n65534\n65534\n");
}

}  // namespace
}  // namespace sysproc
