/*
 * Runs the container probe through NativeHost, with scripts in place of the tool and a sleeping
 * child of user nobody as the peer. The peer record holds that child's pid and start time, so the
 * child has to stay alive unless a test wants the refusal. Tests that expect a refusal before the
 * tool runs check that the "seen" record is still empty. The suite needs root, because the probe
 * refuses under any other effective user.
 */
#include "keepawake/host/docker.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/testing/child_process.h"
#include "keepawake/host/host_test_support.h"
#include "keepawake/host/native_host.h"
#include "keepawake/protocol/process_identity.h"
#include "sysproc/sysproc.h"

namespace keepawake::host {
namespace {

using testing::InstallScript;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The identity test below expects this number as literal text, so the two change together.
constexpr uid_t kNobody = 65534;

// 0 when unreadable, which no peer check accepts.
std::uint64_t StartOf(pid_t pid) {
  base::Result<std::uint64_t> start = keepawake::ProcessStart(pid);
  return start.Ok() ? *start : 0;
}

// The probe over the real native checks, with a script as the tool.
class DockerProbeTest : public ::testing::Test {
 protected:
  DockerProbeTest() {
    // Scripts and the "seen" record must be reachable by nobody; the empty
    // directory is where the tool runs.
    WriteFile(tools_ / "seen", "", 0666);
    ::mkdir((tools_ / "empty").c_str(), 0755);
    base::testing::SpawnOptions as_nobody;
    as_nobody.user = kNobody;
    // The sleep of 60 seconds outlasts the longest probe tested here, which may take up to 20.
    peer_process_ = base::testing::ChildProcess::Spawn({"/bin/sleep", "60"}, as_nobody);
    peer_ = engine::Peer{kNobody, peer_process_.Pid(), StartOf(peer_process_.Pid()), true};
  }
  base::Result<bool> Probe(const std::string& script) {
    NativeHostOptions o;
    o.tools.docker = InstallScript(script, tools_.Path());
    o.tools.empty_dir = tools_ / "empty";
    // The fixture never creates this file, so the real power tool is out of reach.
    o.tools.pmset = tools_ / "no-pmset";
    return NativeHost(o).DockerIdle(peer_);
  }
  std::vector<std::string> Seen() const { return Lines(ReadFile(tools_ / "seen")); }

  TempDir tools_{0755};
  base::testing::ChildProcess peer_process_;
  engine::Peer peer_;
};

TEST_F(DockerProbeTest, AnswersFromTheToolsOutput) {
  struct Case {
    const char* script;
    bool idle;          // when there is no error
    const char* error;  // "" for none
  };
  // In the rows with an error the idle value is not compared, since a failed probe carries no
  // answer.
  const Case cases[] = {
      {"docker-idle.sh", true, ""},
      {"docker-busy.sh", false, ""},
      {"docker-1025.sh", false, "container-status-unverified"},
      {"docker-fail.sh", false, "container-status-unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    base::Result<bool> got = Probe(c.script);
    if (*c.error) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.Ok()) << got.Error().Message();
      EXPECT_EQ(*got, c.idle);
    }
  }
}

TEST_F(DockerProbeTest, RunsAsThePeerInTheEmptyDirectoryWithFixedEnvironment) {
  ::setenv("GUARD_TEST_MARKER", "leak", 1);
  base::Result<bool> got = Probe("docker-whoami.sh");
  ::unsetenv("GUARD_TEST_MARKER");
  // The marker is already removed here, so a failed assertion that leaves the test early cannot
  // pass it on to later tests.
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  // Idle means that the script printed nothing but white space; what it observed goes to the
  // "seen" file instead.
  EXPECT_TRUE(*got);
  std::vector<std::string> seen = Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "ids 65534 65534 65534");  // user, group, and that group alone
  EXPECT_EQ(seen[1], "dir " + (tools_ / "empty"));
  std::vector<std::string> env;
  for (const std::string& line : seen)
    if (line.starts_with("env ")) env.push_back(line.substr(4));
  for (const char* want :
       {"PATH=/usr/bin:/bin", "HOME=/private/var/empty", "DOCKER_HOST=unix:///var/run/docker.sock"})
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  for (const std::string& e : env) {
    // The shell adds its own bookkeeping; nothing else may come through.
    std::string key = e.substr(0, e.find('='));
    // An inherited environment would show up as "GUARD_TEST_MARKER=leak", whose key is not in this
    // list.
    EXPECT_TRUE(key == "PATH" || key == "HOME" || key == "DOCKER_HOST" || key == "PWD" ||
                key == "SHLVL" || key == "_" || key == "OLDPWD")
        << e;
  }
}

TEST_F(DockerProbeTest, HungToolIsKilledAfterThreeSeconds) {
  auto begin = std::chrono::steady_clock::now();
  base::Result<bool> got = Probe("docker-hang.sh");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "container-status-unverified");
  // The message is the same as for a tool that fails by itself; the kind of the wrapped cause
  // shows that the time limit ended it.
  EXPECT_EQ(sysproc::KindOf(got.Error()), sysproc::FailureKind::kKilled);
  // The lower bound allows 100 ms of slack under the limit of 3 seconds, and the upper one leaves
  // ample room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(DockerProbeTest, ExitedPeerIsUnverifiedAndNothingRuns) {
  peer_process_.Kill();
  base::Result<bool> got = Probe("docker-whoami.sh");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "owner-unverified");
  // The same script does leave lines here in the identity test, so an empty record shows that it
  // was not started.
  EXPECT_TRUE(Seen().empty());
}

TEST_F(DockerProbeTest, RootPeerNeverRunsTheTool) {
  // This process is alive and its start time is right, so the refusal comes from user id 0 alone.
  // That check precedes the group lookup, hence the container message and not the owner one.
  peer_ = engine::Peer{0, ::getpid(), StartOf(::getpid()), true};
  base::Result<bool> got = Probe("docker-whoami.sh");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "container-status-unverified");
  EXPECT_TRUE(Seen().empty());
}

TEST_F(DockerProbeTest, PeerOfAnotherUserThanClaimedIsUnverified) {
  // Pid and start time stay correct, so the user id is the only mismatch the group lookup can
  // object to.
  peer_.UID = 1000;  // the process runs as nobody
  base::Result<bool> got = Probe("docker-whoami.sh");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "owner-unverified");
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace keepawake::host
