// The daemon end to end: the sandboxed daemon as a root process, real
// clients as `nobody` over the local transport, the power-tool stand-in's
// state file and the power fixture tree as the machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/daemon/daemon_fixture.h"
#include "keepawake/daemon/daemon_test_support.h"

namespace keepawake::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(CommandLine, PrintModes) {
  Finished version = RunToEnd({GUARD_TEST_DEFAULT_DAEMON, "--version"}, kNobody);
  EXPECT_EQ(version.Code(), 0);
  EXPECT_EQ(version.out, GUARD_TEST_VERSION "\n");

  Finished identity = RunToEnd({GUARD_TEST_DEFAULT_DAEMON, "--build-identity"});
  EXPECT_EQ(identity.Code(), 0);
  json id = json::parse(identity.out, nullptr, false);
  ASSERT_TRUE(id.is_object()) << identity.out;
  EXPECT_EQ(identity.out.find('\n'), identity.out.size() - 1);  // one line
  EXPECT_EQ(identity.out.find(' '), std::string::npos);         // compact
  EXPECT_EQ(id["app_version"], GUARD_TEST_VERSION);
  EXPECT_FALSE(id.contains("source_commit_sha"));
  EXPECT_FALSE(id.contains("sentry_dist"));

  Finished sandbox = RunToEnd({GUARD_TEST_DAEMON, "--version"});
  EXPECT_EQ(sandbox.out, GUARD_TEST_SANDBOX_VERSION "\n");
}

TEST(CommandLine, AnythingElseIsRefused) {
  const std::vector<std::vector<std::string>> wrong = {
      {"--Version"}, {"-v"}, {"--version", "--version"}, {"--inspect", "x"}, {"status"}, {""}};
  for (std::vector<std::string> args : wrong) {
    args.insert(args.begin(), GUARD_TEST_DEFAULT_DAEMON);
    Finished f = RunToEnd(args);
    EXPECT_EQ(f.Code(), 1) << args[1];
    EXPECT_EQ(f.out, "") << args[1];
    EXPECT_EQ(f.err, "signed-root-daemon-required\n") << args[1];
  }
}

TEST(CommandLine, OnlyTheSignedRootDaemonServes) {
  // The default build is unsigned.
  Finished no_signature = RunToEnd({GUARD_TEST_DEFAULT_DAEMON});
  EXPECT_EQ(no_signature.Code(), 1);
  EXPECT_EQ(no_signature.err.rfind(
                "signed-root-daemon-required: the program carries no valid signature", 0),
            0)
      << no_signature.err;
  EXPECT_EQ(no_signature.err.find('\n'), no_signature.err.size() - 1) << no_signature.err;

  // The signed sandbox daemon as an ordinary user never opens its state.
  Sandbox::Reset();
  Finished user = RunToEnd({GUARD_TEST_DAEMON}, kNobody);
  EXPECT_EQ(user.Code(), 1);
  EXPECT_EQ(user.err, "signed-root-daemon-required: not running as root\n");
  EXPECT_FALSE(fs::exists(Sandbox::StateDir()));
}

TEST(CommandLine, InspectReadsThePowerStateOnce) {
  Sandbox::Reset();
  Finished ok = RunToEnd({GUARD_TEST_DAEMON, "--inspect"});
  EXPECT_EQ(ok.Code(), 0) << ok.err;
  json power = json::parse(ok.out, nullptr, false);
  ASSERT_TRUE(power.is_object()) << ok.out;
  EXPECT_EQ(power["sleepDisabled"], false);
  EXPECT_EQ(power["lidClosed"], false);
  EXPECT_EQ(power["battery"], false);

  // The stand-in cannot read its state: the reader's error, status 1.
  fs::create_directories(fs::path(Sandbox::PmsetState()).parent_path());
  std::ofstream(Sandbox::PmsetState()) << "garbage\n";
  Finished bad = RunToEnd({GUARD_TEST_DAEMON, "--inspect"});
  EXPECT_EQ(bad.Code(), 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(bad.err.empty());
  EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << bad.err;
}

TEST_F(Daemon, AnswersStatusOnBothServices) {
  StartDaemon();
  for (bool plain : {false, true}) {
    json reply =
        Ask(kStatus, plain ? std::vector<std::string>{"--plain"} : std::vector<std::string>{});
    ASSERT_TRUE(reply.is_object()) << plain;
    EXPECT_EQ(reply["error"], "");
    EXPECT_EQ(reply["status"]["phase"], "off");
    EXPECT_EQ(reply["status"]["supported"], true);
    EXPECT_EQ(reply["status"]["apps"], json::array());
  }
}

TEST_F(Daemon, LeaseOverPreIsPushedEveryTickAndTheTimerStopsWhenOff) {
  StartDaemon();
  Proc holder = Holder();
  Proc owner = Client({"--stdin"});
  const std::string session = StartLease(owner);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Sandbox::SleepDisabled(), true);

  // A push after each tick, to the owner. The start's push and a tick's are
  // each sent after the engine lock is let go, so the tick's may come first;
  // like the client, count only a push newer than the newest so far.
  std::uint64_t newest = 0;
  for (int ticks = 0; ticks < 3;) {
    auto push = PushWhere(
        owner, [](const json&) { return true; }, 5s);
    ASSERT_TRUE(push) << ticks;
    EXPECT_EQ((*push)["status"]["phase"], "running");
    EXPECT_EQ((*push)["status"]["owned"], true);
    const std::uint64_t revision = (*push)["status"]["revision"];
    if (revision > newest) {
      newest = revision;
      ++ticks;
    }
  }

  owner.WriteLine(EndRequest(session));
  auto ended = owner.ReadUntil(IsReply, 15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(Payload(*ended)["status"]["phase"], "off");
  EXPECT_EQ(Payload(*ended)["status"]["reason"], "user-ended");
  EXPECT_EQ(Sandbox::SleepDisabled(), false);

  // No lease, no ticks. A push older than the end's reply was overtaken (the
  // client drops it). Newer ones are the end's own push and at most one from
  // a tick already under way when the lease ended: to the owner when it read
  // the lease before the end, else to the zero identity. The count stops at
  // a few, so a timer that keeps running fails rather than hangs.
  const std::uint64_t end_revision = Payload(*ended)["status"]["revision"];
  auto newer = [end_revision](Proc& p) {
    int pushes = 0;
    for (auto line = p.ReadLine(3s); line && pushes < 4; line = p.ReadLine(3s))
      if (IsPush(*line) && Payload(*line)["status"]["revision"] > end_revision) ++pushes;
    return pushes;
  };
  const int to_owner = newer(owner);
  const int to_no_one = newer(holder);
  EXPECT_LE(to_owner + to_no_one, 2) << to_owner << " to the owner, " << to_no_one << " to no one";

  // The holder does hear a disconnect's tick, addressed to no one.
  Ask(kStatus);
  EXPECT_TRUE(PushWhere(
      holder, [](const json& s) { return s["phase"] == "off"; }, 5s));
}

class ConnectionEnd : public Daemon, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionEnd, EndsTheLeaseOfTheConnectionThatStartedIt) {
  const bool kill = GetParam();
  StartDaemon();
  Proc holder = Holder();
  Proc owner = Client({"--stdin"});
  ASSERT_FALSE(StartLease(owner).empty());
  if (kill)
    owner.Signal(SIGKILL);
  else
    owner.CloseStdin();

  // The status after the lease ended goes to the zero identity.
  auto push = PushWhere(
      holder, [](const json& s) { return s["phase"] == "off"; }, 5s);
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["status"]["reason"], "client-exited");
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
  json status = Ask(kStatus);
  EXPECT_EQ(status["status"]["phase"], "off");
  EXPECT_EQ(status["status"]["reason"], "client-exited");
}

INSTANTIATE_TEST_SUITE_P(ClosedOrKilled, ConnectionEnd, ::testing::Bool());

TEST_F(Daemon, SleepReEnabledBehindItsBackEndsTheLease) {
  StartDaemon();
  Proc owner = Client({"--stdin"});
  ASSERT_FALSE(StartLease(owner).empty());
  Sandbox::SetSleepDisabled(false);
  auto push = PushWhere(
      owner, [](const json& s) { return s["phase"] == "off"; }, 15s);
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["status"]["reason"], "external-change");
}

TEST_F(Daemon, ClosedLidPausesConfiguredAppsUntilItOpens) {
  const std::string app = UniqueAppId("org.example.sleeper");
  AppProcess sleeper(app, kNobody);
  StartDaemon();
  Proc owner = Client({"--stdin"});
  const std::string session = StartLease(owner, {app});
  ASSERT_FALSE(session.empty());

  Sandbox::SetLid("closed");
  ASSERT_TRUE(Eventually([&] { return sleeper.State() == 'T'; }, 10s));
  auto paused = PushWhere(
      owner, [](const json& s) { return !s["apps"].empty() && s["apps"][0]["paused"] == true; },
      5s);
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["status"]["apps"][0]["bundle"], app);
  EXPECT_EQ((*paused)["status"]["apps"][0]["reason"], "paused");

  Sandbox::SetLid("open");
  ASSERT_TRUE(Eventually([&] { return sleeper.State() != 'T'; }, 10s));
  auto resumed = PushWhere(
      owner,
      [](const json& s) { return !s["apps"].empty() && s["apps"][0]["reason"] == "resumed"; }, 5s);
  EXPECT_TRUE(resumed);

  owner.WriteLine(EndRequest(session));
  EXPECT_TRUE(owner.ReadUntil(IsReply, 15s));
}

TEST_F(Daemon, HoldsAtMost32Connections) {
  StartDaemon();
  std::vector<Proc> held;
  held.reserve(32);
  for (int i = 0; i < 32; ++i) held.push_back(Holder());
  Proc extra = Client({kStatus});
  auto line = extra.ReadLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;

  held.front().CloseStdin();
  EXPECT_TRUE(Eventually([] { return Ask(kStatus).is_object(); }, 10s));
}

TEST_F(Daemon, MalformedRequestsAreAnsweredInvalidRequest) {
  StartDaemon();
  for (std::optional<uid_t> user : {std::optional<uid_t>(kNobody), std::optional<uid_t>(0)}) {
    Proc c = Client({"--stdin"}, user);
    for (const char* bad : {"pad:65537:{\"method\":\"status\"}", "nul", "none"}) {
      c.WriteLine(bad);
      auto reply = c.ReadUntil(IsReply, 10s);
      ASSERT_TRUE(reply) << bad;
      EXPECT_EQ(Payload(*reply)["error"], "invalid-request") << bad;
      EXPECT_EQ(Payload(*reply)["status"]["phase"], "error") << bad;
    }
  }
  // At the limit the request is served; a message that expects no reply is not.
  Proc c = Client({"--stdin"});
  c.WriteLine("oneway:" + kStatus);
  c.WriteLine("pad:65536:" + kStatus);
  auto reply = c.ReadUntil(IsReply, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Payload(*reply)["error"], "");
  EXPECT_EQ(Payload(*reply)["status"]["phase"], "off");
  EXPECT_FALSE(c.ReadUntil(IsReply, 1s));
}

TEST_F(Daemon, UnadmittedClientsAreNeverAnswered) {
  StartDaemon();
  // Unsigned, and signed for another version on the pre service: refused.
  for (const char* program : {GUARD_TEST_CLIENT_UNSIGNED, GUARD_TEST_CLIENT_BETA}) {
    Proc c = Client({kStatus}, kNobody, program);
    auto line = c.ReadLine(10s);
    ASSERT_TRUE(line) << program;
    EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;
  }
  // A root client is admitted but dropped: no reply, the connection stays.
  Proc root = Client({"--wait-ms=2000", kStatus, "none"}, 0);
  EXPECT_EQ(root.ReadLine(10s), "no-reply");
  auto invalid = root.ReadLine(10s);
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(IsReply(*invalid)) << *invalid;

  // On the plain service everyone may ask, but no one may start a lease.
  for (const char* program : {GUARD_TEST_CLIENT, GUARD_TEST_CLIENT_BETA}) {
    json reply = Ask(StartRequest(), {"--plain"}, kNobody, program);
    EXPECT_EQ(reply["error"], "untrusted-owner") << program;
  }
  EXPECT_EQ(Sandbox::SleepDisabled(), false);
}

// This test program is signed as the application, so its own raw
// connections are admitted and reach the framing.
TEST_F(Daemon, PeersThatStallMidFrameDoNotStopTheService) {
  StartDaemon();
  std::vector<int> stalled;
  for (const std::string& bytes : {std::string("\0\0", 2),                // half a length
                                   std::string("\0\0\0\x40\x02\0\0", 7),  // a frame begun
                                   std::string("\0\x20\0\0", 4)}) {       // the largest frame
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Sandbox::ServiceSocket(true);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    stalled.push_back(fd);
  }
  Proc owner = Client({"--stdin"});
  const std::string session = StartLease(owner);
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(PushWhere(
      owner, [](const json& s) { return s["phase"] == "running"; }, 5s));
  owner.WriteLine(EndRequest(session));
  EXPECT_TRUE(owner.ReadUntil(IsReply, 15s));
  for (int fd : stalled) ::close(fd);
}

TEST_F(Daemon, ABetaBuildStartsNoLease) {
  StartDaemon(GUARD_TEST_DAEMON_BETA);
  json status = Ask(kStatus, {}, kNobody, GUARD_TEST_CLIENT_BETA);
  EXPECT_EQ(status["error"], "");
  json start = Ask(StartRequest(), {}, kNobody, GUARD_TEST_CLIENT_BETA);
  EXPECT_EQ(start["error"], "untrusted-owner");
}

TEST_F(Daemon, ASecondDaemonWaitsForTheLockThenFails) {
  StartDaemon();
  const auto began = std::chrono::steady_clock::now();
  Proc second = SpawnWithOutput({GUARD_TEST_DAEMON});
  auto status = second.Wait(30s);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_GE(waited, 9500ms);
  const std::string err = second.Errors();
  EXPECT_EQ(err.rfind("another guard is running: ", 0), 0) << err;
  EXPECT_NE(err.find("owner.lock"), std::string::npos) << err;
  EXPECT_NE(err.find("context deadline exceeded"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // The first one still serves.
  EXPECT_EQ(Ask(kStatus)["error"], "");
}

TEST_F(Daemon, AKilledDaemonRecoversWhatItOwnedOnRestart) {
  StartDaemon();
  Proc owner = Client({"--stdin"});
  ASSERT_FALSE(StartLease(owner).empty());
  ASSERT_EQ(Sandbox::SleepDisabled(), true);
  daemon_.Signal(SIGKILL);
  ASSERT_TRUE(daemon_.Wait(10s));
  EXPECT_TRUE(owner.ReadUntil([](const std::string& l) { return l.rfind("error ", 0) == 0; }, 10s));
  EXPECT_TRUE(fs::exists(Sandbox::StateDir() + "/lease.json"));
  EXPECT_EQ(Sandbox::SleepDisabled(), true);

  // Waiting for the service before it is there: the first status comes
  // before the first tick.
  fs::remove(Sandbox::ServiceSocket(false));
  fs::remove(Sandbox::ServiceSocket(true));
  Proc early = Client({"--wait-service-ms=20000", kStatus});
  StartDaemon();
  auto line = early.ReadUntil(IsReply, 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(Payload(*line)["status"]["phase"], "recovery-needed") << *line;
  EXPECT_EQ(Payload(*line)["status"]["reason"], "helper-restarted") << *line;

  // The first tick undoes it.
  EXPECT_TRUE(Eventually([] { return Sandbox::SleepDisabled() == false; }, 10s));
  EXPECT_TRUE(Eventually([] { return Ask(kStatus)["status"]["phase"] == "off"; }, 10s));
  json after = Ask(kStatus);
  EXPECT_EQ(after["status"]["reason"], "helper-restarted");
}

// Under a real descriptor limit, a burst of signed clients is either served
// or told that the service is short of resources, never closed on without a
// word; the log says so once, however many were turned away; and once the
// burst is gone the daemon serves again. A refusal stays a silent close.
TEST_F(Daemon, ShortOfDescriptorsClientsAreToldSoAndTheLogSaysItOnce) {
  daemon_ = SpawnWithOutput({"/usr/bin/prlimit", "--nofile=32", "--", GUARD_TEST_DAEMON});
  ASSERT_TRUE(Eventually([] { return std::filesystem::exists(Sandbox::ServiceSocket(true)); }, 20s))
      << daemon_.Errors();
  const std::string turned_away_line = "error service short of resources: short-of-resources";
  std::vector<Proc> burst;
  burst.reserve(40);
  for (int i = 0; i < 40; ++i) burst.push_back(Client({"--hold", kStatus}));
  int turned_away = 0;
  for (Proc& c : burst) {
    auto line = c.ReadLine(15s);
    ASSERT_TRUE(line);
    if (*line == turned_away_line)
      ++turned_away;
    else
      EXPECT_TRUE(IsReply(*line)) << *line;
  }
  EXPECT_GT(turned_away, 0);

  burst.clear();
  EXPECT_TRUE(Eventually([] { return Ask(kStatus).is_object(); }, 10s));
  Proc unsigned_client = Client({kStatus}, kNobody, GUARD_TEST_CLIENT_UNSIGNED);
  auto refused = unsigned_client.ReadLine(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("error peer closed the connection", 0), 0u) << *refused;

  daemon_.Signal(SIGTERM);
  ASSERT_TRUE(daemon_.Wait(10s));
  const std::string log = daemon_.Errors();
  const std::string log_line = "guard: short of resources, turning clients away: ";
  const std::size_t first = log.find(log_line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(log_line, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace keepawake::daemon::testing
