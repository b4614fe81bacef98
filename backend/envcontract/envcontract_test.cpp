#include "envcontract/envcontract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace envcontract {
namespace {

using ::testing::ElementsAre;

// Occurrences of the log line for (event, lane, key) in captured output.
int Lines(const std::string& log, const std::string& event, const std::string& lane,
          const std::string& key) {
  std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} INFO " + event +
                  " lane=" + lane + " key=" + key + "\n");
  return static_cast<int>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

TEST(Build, HostMutationStripsNodeOptionsAndForeignPrefixOnce) {
  const Env base = {"PATH=/bin",
                    "NODE_OPTIONS=--inspect",
                    "GIT_DIR=/r",
                    "openclaw_token=x",
                    "npm_config_cache=/tmp/x",
                    "npm_config_empty=",
                    "NOEQUALS",
                    "=C:=x",
                    "OpenClaw_Token=y"};
  ::testing::internal::CaptureStderr();
  BuildReport first = BuildWithReport(kHostMutation, base);
  BuildReport second = BuildWithReport(kHostMutation, base);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(first.env, ElementsAre("PATH=/bin", "GIT_DIR=/r", "npm_config_cache=/tmp/x",
                                     "npm_config_empty=", "NOEQUALS", "=C:=x"));
  EXPECT_THAT(first.stripped, ElementsAre("NODE_OPTIONS", "OPENCLAW_TOKEN"));
  EXPECT_EQ(second.env, first.env);
  EXPECT_EQ(Lines(log, "env_key_stripped", "host_mutation", "NODE_OPTIONS"), 1) << log;
  EXPECT_EQ(Lines(log, "env_key_stripped", "host_mutation", "OPENCLAW_TOKEN"), 1) << log;
  EXPECT_EQ(Lines(log, "env_key_observed", "host_mutation", "GIT_DIR"), 1) << log;
  EXPECT_EQ(Lines(log, "env_key_observed", "host_mutation", "NPM_CONFIG_CACHE"), 1) << log;
  EXPECT_EQ(log.find("NPM_CONFIG_EMPTY"), std::string::npos) << log;
}

TEST(Build, AllowListReleasesOnlyReleasableKeys) {
  const Env base = {"NODE_OPTIONS=--max-old-space-size=64", "QUOR_ENV_ALLOW=ignored",
                    "QUOR_ENV_ALLOW= NODE_OPTIONS ,GIT_DIR,,openclaw_x,UNRELATED"};
  ::testing::internal::CaptureStderr();
  BuildReport r = BuildWithReport(kNodeBridge, base);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(r.env, base);
  EXPECT_TRUE(r.stripped.empty());
  EXPECT_EQ(Lines(log, "env_key_allowed", "node_bridge", "NODE_OPTIONS"), 1) << log;
  EXPECT_EQ(Lines(log, "env_key_allow_refused", "node_bridge", "GIT_DIR"), 1) << log;
  EXPECT_EQ(Lines(log, "env_key_allow_refused", "node_bridge", "OPENCLAW_X"), 1) << log;
  EXPECT_EQ(log.find("UNRELATED"), std::string::npos) << log;

  // A refused item releases nothing.
  EXPECT_THAT(
      BuildWithReport(kGitTool, {"GIT_INDEX_FILE=/i", "QUOR_ENV_ALLOW=GIT_INDEX_FILE"}).stripped,
      ElementsAre("GIT_INDEX_FILE"));
}

TEST(Build, SettingsProviderIsASecondAllowSource) {
  SetSettingsAllowProvider([] {
    return std::vector<std::string>{"NODE_OPTIONS", "GIT_WORK_TREE"};
  });
  ::testing::internal::CaptureStderr();
  Env env = Build(kSpindleRun, {"NODE_OPTIONS=--x"});
  std::string log = ::testing::internal::GetCapturedStderr();
  SetSettingsAllowProvider(nullptr);

  EXPECT_THAT(env, ElementsAre("NODE_OPTIONS=--x"));
  EXPECT_EQ(Lines(log, "env_key_settings_allow_refused", "spindle_run", "GIT_WORK_TREE"), 1) << log;
  EXPECT_TRUE(Build(kSpindleRun, {"NODE_OPTIONS=--x"}).empty());
}

TEST(Build, GitToolStripsGitVariablesAndJudgesEachOccurrence) {
  const Env base = {"GIT_DIR=/a",          "GIT_WORK_TREE=/w",    "GIT_DIR=/b",
                    "NODE_OPTIONS=",       "NODE_OPTIONS=--late", "NODE_EXTRA_CA_CERTS=/ca",
                    "NODE_EXTRA_CA_CERTS="};
  ::testing::internal::CaptureStderr();
  BuildReport r = BuildWithReport(kGitTool, base);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(r.env, ElementsAre("NODE_OPTIONS=", "NODE_OPTIONS=--late", "NODE_EXTRA_CA_CERTS=/ca",
                                 "NODE_EXTRA_CA_CERTS="));
  EXPECT_THAT(r.stripped, ElementsAre("GIT_DIR", "GIT_WORK_TREE"));
  EXPECT_EQ(Lines(log, "env_key_stripped", "git_tool", "GIT_DIR"), 1) << log;
  // Observation uses the last occurrence's value.
  EXPECT_EQ(Lines(log, "env_key_observed", "git_tool", "NODE_OPTIONS"), 1) << log;
  EXPECT_EQ(log.find("NODE_EXTRA_CA_CERTS"), std::string::npos) << log;
}

TEST(Build, EveryLaneDropsTheForeignPrefixAndKeepsOrder) {
  for (std::string_view lane : {kKernelSidecar, kNodeBridge, kSpindleInstall, kSpindleRun,
                                kManagedCli, kGitTool, kHostMutation, kSystemProbe}) {
    BuildReport r = BuildWithReport(
        lane, {"Z=1", "openclaw_a=1", "npm_config_cache=/c", "A=2", "KEYLESS", "=x"});
    EXPECT_THAT(r.env, ElementsAre("Z=1", "npm_config_cache=/c", "A=2", "KEYLESS", "=x")) << lane;
    EXPECT_THAT(r.stripped, ElementsAre("OPENCLAW_A")) << lane;
  }
}

TEST(Build, SystemProbeEnvironmentPassesUnchangedAndSilently) {
  const Env base = {"PATH=/usr/bin:/bin", "HOME=/private/var/empty",
                    "DOCKER_HOST=unix:///var/run/docker.sock"};
  ::testing::internal::CaptureStderr();
  BuildReport r = BuildWithReport(kSystemProbe, base);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.env, base);
  EXPECT_TRUE(r.stripped.empty());
}

TEST(BuildDeathTest, UnregisteredLaneStopsTheProcess) {
  EXPECT_DEATH(
      Build("host-mutation", {}),
      "envcontract: unregistered lane \"host-mutation\" — the lane set is closed \\(EE-P3\\); "
      "register the lane in backend/envcontract before spawning with it");
}

TEST(SplitKV, KeyIsEverythingBeforeTheFirstEquals) {
  KV kv = SplitKV("A=b=c");
  EXPECT_TRUE(kv.has_key);
  EXPECT_EQ(kv.key, "A");
  EXPECT_EQ(kv.value, "b=c");
  EXPECT_FALSE(SplitKV("=A=b").has_key);
  EXPECT_FALSE(SplitKV("AB").has_key);
  EXPECT_EQ(effectiveValueForPlatform({"K=1", "k=2", "K=3", "X"}, "K"), "3");
  EXPECT_EQ(effectiveValueForPlatform({"K=1"}, "k"), std::nullopt);
}

}  // namespace
}  // namespace envcontract
