// The daemon as a system service runs it: stopped by signals, explaining a
// refused start, and probing containers with the tool at its build path.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keepawake/daemon/daemon_fixture.h"
#include "sysbus/testing/private_bus.h"

namespace keepawake::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kApp = UniqueAppId("org.example.sleeper");
const std::string kDockerApp = "com.docker.docker";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The journal's lease: null once cleared; a discarded value without a journal.
json JournalLease() {
  json j = json::parse(Slurp(Sandbox::StateDir() + "/lease.json"), nullptr, false);
  return j.is_object() ? j["lease"] : json(json::value_t::discarded);
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The container tool of the sandboxed daemon: it records who ran it, where
// and with which environment, then prints the reply file (which blocks while
// that is a pipe nobody writes).
class DockerStandIn {
 public:
  DockerStandIn() {
    fs::create_directories(Bin());
    fs::create_directories(Log());
    ::chmod(Log().c_str(), 0777);
    std::ofstream(Tool())
        << "#!/bin/sh\nlog=" << Log().string()
        << "\n{ id -u; id -g; id -G; pwd; tr '\\0' '\\n' < /proc/$$/environ | sort; }"
           " > \"$log/run.new\" && mv \"$log/run.new\" \"$log/run\"\n"
           "exec cat \"$log/reply\"\n";
    ::chmod(Tool().c_str(), 0755);
    Reply("");
  }
  ~DockerStandIn() { Release(); }

  void Reply(const std::string& text) {
    fs::remove(Log() / "reply");
    std::ofstream(Log() / "reply") << text;
    ::chmod((Log() / "reply").c_str(), 0644);
  }
  // The reply becomes a pipe: the tool waits on it until released.
  void Block() {
    fs::remove(Log() / "reply");
    ::mkfifo((Log() / "reply").c_str(), 0644);
  }
  void Release() {
    int fd = ::open((Log() / "reply").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  bool Ran() const { return fs::exists(Log() / "run"); }
  std::string Record() const { return Slurp(Log() / "run"); }
  void Forget() const { fs::remove(Log() / "run"); }

 private:
  static fs::path Bin() { return fs::path(Sandbox::Dir()) / "bin"; }
  static fs::path Tool() { return Bin() / "docker"; }
  static fs::path Log() { return fs::path(Sandbox::Dir()) / "docker-log"; }
};

TEST(CommandLine, HelpPrintsUsage) {
  Finished help = RunToEnd({GUARD_TEST_DEFAULT_DAEMON, "--help"}, kNobody);
  EXPECT_EQ(help.Code(), 0);
  EXPECT_EQ(help.out.rfind("usage: guard [--version | --build-identity | --inspect | --help]\n", 0),
            0)
      << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(Daemon, StopSignalsEndTheLeaseAsItsOwnerWould) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    Sandbox::Reset();
    AppProcess sleeper(kApp, kNobody);
    StartDaemon();
    Proc owner = Client({"--stdin"});
    ASSERT_FALSE(StartLease(owner, {kApp}).empty()) << name;
    Sandbox::SetLid("closed");
    ASSERT_TRUE(Eventually([&] { return sleeper.State() == 'T'; }, 10s)) << name;

    daemon_.Signal(sig);
    auto status = daemon_.Wait(20s);
    ASSERT_TRUE(status) << name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name << " " << *status;
    // The owner was told before the connection went: ended, nothing left.
    auto last = PushWhere(
        owner, [](const json& s) { return s["phase"] == "off"; }, 10s);
    ASSERT_TRUE(last) << name;
    EXPECT_EQ((*last)["status"]["reason"], "daemon-stopped") << name;
    EXPECT_EQ((*last)["error"], "") << name;
    const std::string err = daemon_.Errors();
    EXPECT_EQ(LastLine(err), "guard: stopped by " + name + "; the lease of uid 65534 pid " +
                                 std::to_string(owner.Pid()) +
                                 " ended and what it changed is undone")
        << err;
    EXPECT_NE(err.find("guard: lease started for uid 65534 pid " + std::to_string(owner.Pid())),
              std::string::npos)
        << err;
    EXPECT_NE(sleeper.State(), 'T') << name;
    EXPECT_EQ(Sandbox::SleepDisabled(), false) << name;
    EXPECT_TRUE(JournalLease().is_null()) << name;
  }
}

TEST_F(Daemon, StopSignalWithoutALeaseExitsZero) {
  StartDaemon();
  daemon_.Signal(SIGTERM);
  auto status = daemon_.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(daemon_.Errors(), "guard: stopped by SIGTERM\n");
}

// The lease is still being worked on (its container probe waits) when the
// first signal comes; the second ends the process at once, and the next start
// recovers what the lease had changed.
TEST_F(Daemon, ASecondStopSignalExitsAtOnceAndTheNextStartRecovers) {
  DockerStandIn docker;
  docker.Block();
  AppProcess app(kDockerApp, kNobody);
  StartDaemon();
  Proc owner = Client({"--stdin"});
  ASSERT_FALSE(StartLease(owner, {kDockerApp}).empty());
  Sandbox::SetLid("closed");
  ASSERT_TRUE(Eventually([&] { return docker.Ran(); }, 10s));

  daemon_.Signal(SIGTERM);
  daemon_.Signal(SIGINT);  // not merged with the first, as a second SIGTERM could be
  auto status = daemon_.Wait(20s);
  docker.Release();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string err = daemon_.Errors();
  EXPECT_EQ(LastLine(err).rfind("guard: stopped at once by a second ", 0), 0) << err;
  EXPECT_EQ(Sandbox::SleepDisabled(), true);
  EXPECT_TRUE(JournalLease().is_object());

  StartDaemon();
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == false; }, 15s));
  EXPECT_TRUE(Eventually([] { return JournalLease().is_null(); }, 15s));
  EXPECT_TRUE(Eventually(
      [&] { return daemon_.Errors().find(" recovered (helper-restarted)") != std::string::npos; },
      10s))
      << daemon_.Errors();
  EXPECT_NE(daemon_.Errors().find("guard: found the lease of an earlier run (owner uid 65534"),
            std::string::npos)
      << daemon_.Errors();
}

// With logind on the sandbox's own system bus, the daemon holds an inhibitor
// exactly while a lease keeps sleep off; a killed daemon's dies with it, and
// the restarted one undoes the lease without taking another.
TEST_F(Daemon, LogindInhibitorLivesWithTheLeaseAndTheProcess) {
  sysbus::testing::PrivateBus bus(Sandbox::SystemBus());
  Proc logind = bus.Serve({"logind"});
  StartDaemon();
  Proc owner = Client({"--stdin"});
  const std::string session = StartLease(owner);
  ASSERT_FALSE(session.empty());
  std::vector<sysbus::testing::ListedInhibitor> held = bus.Inhibitors();
  ASSERT_EQ(held.size(), 1u) << daemon_.Errors();
  EXPECT_EQ(held[0].what, "sleep:handle-lid-switch");
  EXPECT_EQ(held[0].who, "guard");
  EXPECT_EQ(held[0].mode, "block");
  EXPECT_EQ(held[0].pid, static_cast<std::uint32_t>(daemon_.Pid()));
  EXPECT_EQ(held[0].why.rfind("keeps this machine awake for the lease of nobody from "
                              "guard-test-client until ",
                              0),
            0u)
      << held[0].why;
  owner.WriteLine(EndRequest(session));
  ASSERT_TRUE(owner.ReadUntil(IsReply, 15s));
  EXPECT_TRUE(bus.Inhibitors().empty());

  ASSERT_FALSE(StartLease(owner).empty());
  ASSERT_EQ(bus.Inhibitors().size(), 1u);
  daemon_.Kill();
  EXPECT_TRUE(bus.Inhibitors().empty());
  StartDaemon();
  EXPECT_TRUE(Eventually([] { return JournalLease().is_null(); }, 15s)) << daemon_.Errors();
  EXPECT_TRUE(bus.Inhibitors().empty());
  EXPECT_EQ(daemon_.Errors().find("logind gave no inhibitor"), std::string::npos)
      << daemon_.Errors();
}

TEST_F(Daemon, ARefusedStartNamesItsCause) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string prefix;
  } cases[] = {
      {"socket directory writable by all",
       [] {
         fs::create_directories(Sandbox::Dir() + "/run");
         ::chmod((Sandbox::Dir() + "/run").c_str(), 0777);
       },
       "daemon-stopped: service com.korvan.quor.keepawake: "},
      {"state directory open to others",
       [] {
         fs::create_directories(Sandbox::StateDir());
         ::chmod(Sandbox::StateDir().c_str(), 0777);
       },
       "state directory " + Sandbox::StateDir() + " refused: "},
  };
  for (const Case& c : cases) {
    Sandbox::Reset();
    c.spoil();
    Finished f = RunToEnd({GUARD_TEST_DAEMON});
    EXPECT_EQ(f.Code(), 1) << c.name;
    EXPECT_EQ(f.err.rfind(c.prefix, 0), 0) << c.name << ": " << f.err;
    EXPECT_EQ(f.err.find('\n'), f.err.size() - 1) << c.name << ": " << f.err;
  }
}

// The container tool runs as the lease's owner, in the empty directory, with
// the fixed environment; an idle engine lets the application pause, a running
// container keeps it going.
TEST_F(Daemon, ContainerProbeRunsTheToolAtItsBuildPath) {
  DockerStandIn docker;
  AppProcess app(kDockerApp, kNobody);
  StartDaemon();
  Proc owner = Client({"--stdin"});
  const std::string session = StartLease(owner, {kDockerApp});
  ASSERT_FALSE(session.empty());

  Sandbox::SetLid("closed");
  ASSERT_TRUE(Eventually([&] { return app.State() == 'T'; }, 10s));
  ASSERT_TRUE(docker.Ran());
  EXPECT_EQ(docker.Record(), "65534\n65534\n65534\n" + Sandbox::Dir() +
                                 "/empty\nDOCKER_HOST=unix:///var/run/docker.sock\n"
                                 "HOME=/private/var/empty\nPATH=/usr/bin:/bin\n");

  Sandbox::SetLid("open");
  ASSERT_TRUE(Eventually([&] { return app.State() != 'T'; }, 10s));
  docker.Forget();
  docker.Reply("4f1c2d3e5a6b\n");
  Sandbox::SetLid("closed");
  auto kept = PushWhere(
      owner,
      [](const json& s) {
        return !s["apps"].empty() && s["apps"][0]["reason"] == "containers-running";
      },
      10s);
  EXPECT_TRUE(kept);
  EXPECT_NE(app.State(), 'T');

  owner.WriteLine(EndRequest(session));
  EXPECT_TRUE(owner.ReadUntil(IsReply, 15s));
}

}  // namespace
}  // namespace keepawake::daemon::testing
