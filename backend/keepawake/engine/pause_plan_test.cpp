// Pause planning and protected software; the rows' bookkeeping helpers.
#include <gtest/gtest.h>

#include "keepawake/engine/pause_plan.h"
#include "keepawake/engine/recovery_rows.h"

namespace keepawake::engine {
namespace {

TEST(ProtectedBundle, Rules) {
  // Matching ignores case, as COM.APPLE.x shows. The empty bundle is not protected by this
  // function; ProtectedProcess settles that case by the executable instead.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"com.apple.Music", true},
      {"COM.APPLE.x", true},
      {"com.googlecode.iTerm2", true},
      {"com.microsoft.VSCode", true},
      {"net.mullvad.VPN", true},
      {"com.korvan.quor", true},
      {"com.example.search", false},  // "arc" only inside a word
      {"com.example.arc", true},      // "arc" as a word of its own
      {"com.example.arc2", true},     // digits separate words
      {"com.example.edgeless", false},
      {"org.obsproject.obs-studio", true},
      {"company.thebrowser.Browser", true},
      {"com.microsoft.edgemac.beta", true},
      {"com.example.builder", false},
  };
  for (const auto& [bundle, want] : cases) EXPECT_EQ(ProtectedBundle(bundle), want) << bundle;
}

TEST(ProtectedProcess, BundleOrExecutable) {
  // With no bundle the executable decides. An absolute path with an ordinary name passes, an empty
  // or relative path counts as protected, and /usr/local/bin/Claude is absolute but protected by
  // its name.
  Process p;
  p.Executable = "/usr/local/bin/worker";
  EXPECT_FALSE(ProtectedProcess(p));
  p.Executable = "";
  EXPECT_TRUE(ProtectedProcess(p));
  p.Executable = "bin/worker";
  EXPECT_TRUE(ProtectedProcess(p));
  p.Executable = "/usr/local/bin/Claude";
  EXPECT_TRUE(ProtectedProcess(p));
  p.Bundle = "com.example.builder";  // a bundle that passes is not judged by its executable
  EXPECT_FALSE(ProtectedProcess(p));
  p.Protected = true;  // a web-link handler
  // The flag overrides a passing bundle: the same process was unprotected just before it was set.
  EXPECT_TRUE(ProtectedProcess(p));
}

// Builds a process table by hand and runs PlanPause on it for the owner with UID 501 and PID 100.
// Add derives the start time from the pid, so pid 100 gets 1000 + 100 = 1100, the start in owner_,
// and the entry matches the owner's identity.
class PlanTest : public ::testing::Test {
 protected:
  // The reference points into table_, and the next Add may reallocate the vector, so use it only
  // for an immediate change such as setting Stopped.
  Process& Add(std::int64_t pid, std::int64_t parent, std::string bundle = "",
               std::uint32_t uid = 501) {
    Process p;
    p.PID = pid;
    p.Parent = parent;
    p.UID = uid;
    p.Start = 1000 + static_cast<std::uint64_t>(pid);
    p.Bundle = std::move(bundle);
    p.Name = p.Bundle.empty() ? "" : "Name of " + p.Bundle;
    p.Executable = "/opt/bin/p" + std::to_string(pid);
    table_.push_back(p);
    return table_.back();
  }
  // Returns the selected pids in plan order and leaves the row reasons in reasons_, which is
  // cleared first so that it describes the latest call alone.
  std::vector<std::int64_t> Plan(const std::vector<std::string>& apps,
                                 std::optional<bool> idle = std::nullopt) {
    PausePlan plan = PlanPause(table_, owner_, apps, idle);
    reasons_.clear();
    for (const AppRow& r : plan.rows) reasons_.push_back(r.Reason);
    std::vector<std::int64_t> pids;
    for (const Process& p : plan.processes) pids.push_back(p.PID);
    return pids;
  }

  std::vector<Process> table_;
  Peer owner_{501, 100, 1100, true};
  std::vector<std::string> reasons_;
};

TEST_F(PlanTest, OwnerAndItsDescendantsAreNeverSelected) {
  // The whole tree of com.example.task is the owner (100), its child 101 and its grandchild 102,
  // so nothing is left to select and the row reads protected. Process 200 lies outside that tree
  // and stays eligible.
  Add(100, 1, "com.example.task");  // the owner itself carries a configured bundle
  Add(101, 100, "com.example.task");
  Add(102, 101);
  Add(200, 1, "com.example.other");
  EXPECT_EQ(Plan({"com.example.task"}), std::vector<std::int64_t>{});
  EXPECT_EQ(reasons_, std::vector<std::string>{"protected"});
  EXPECT_EQ(Plan({"com.example.other"}), std::vector<std::int64_t>{200});
  EXPECT_EQ(reasons_, std::vector<std::string>{"eligible"});
}

TEST_F(PlanTest, TreesAndWhatMakesThemProtected) {
  // One unfit member rules out its whole tree: 300 is dropped for its child 301, and 600 for the
  // terminal 601 below it. 400 and 500 rule themselves out, being already stopped and lacking a
  // start time. Only the chain 200, 201, 202 remains.
  Add(200, 1, "com.example.build");
  Add(201, 200);
  Add(202, 201);
  Add(300, 1, "com.example.index");
  Add(301, 300, "", 0);  // a root-owned helper in the tree
  Add(400, 1, "com.example.stopped").Stopped = true;
  Add(500, 1, "com.example.nostart").Start = 0;
  Add(600, 1, "com.example.shell");
  Add(601, 600, "com.googlecode.iterm2");
  Add(700, 1, "com.example.mine", 502);  // another user's root is no root
  EXPECT_EQ(
      Plan({"com.example.build", "com.example.index", "com.example.stopped", "com.example.nostart",
            "com.example.shell", "com.example.mine", "com.example.absent"}),
      (std::vector<std::int64_t>{200, 201, 202}));
  // Reasons follow the order of the requested apps. The last two belong to the app run by UID 502
  // and to the one with no process at all, which look the same to this owner.
  EXPECT_EQ(reasons_, (std::vector<std::string>{"eligible", "protected", "protected", "protected",
                                                "protected", "not-running", "not-running"}));
  PausePlan plan = PlanPause(table_, owner_, {"com.example.build"}, std::nullopt);
  EXPECT_EQ(plan.rows[0].Name, "Name of com.example.build");
}

TEST_F(PlanTest, OverlappingTreesSelectEachProcessOnce) {
  // 201 is a child in the first app's tree and the root of the second, and 202 descends from both.
  // Each pid must still appear once, while both apps keep an eligible row.
  Add(200, 1, "com.example.a");
  Add(201, 200, "com.example.b");
  Add(202, 201);
  EXPECT_EQ(Plan({"com.example.a", "com.example.b"}), (std::vector<std::int64_t>{200, 201, 202}));
  EXPECT_EQ(reasons_, (std::vector<std::string>{"eligible", "eligible"}));
}

TEST_F(PlanTest, ContainerRuntimes) {
  Add(200, 1, "com.docker.docker");
  Add(300, 1, "com.example.dev");
  // Here the runtime is recognised by its executable name, as a helper inside another app's tree;
  // that helper makes the whole tree depend on container status.
  Add(301, 300).Executable = "/usr/local/bin/Docker";
  // An unanswered idle check and a negative one must both hold the pause back.
  for (auto idle : {std::optional<bool>{}, std::optional<bool>{false}}) {
    EXPECT_EQ(Plan({"com.docker.docker", "com.example.dev"}, idle), std::vector<std::int64_t>{});
    EXPECT_EQ(reasons_, (std::vector<std::string>{"container-status-unverified",
                                                  "container-status-unverified"}));
  }
  // Only the runtime itself is cleared by the idle check.
  EXPECT_EQ(Plan({"com.docker.docker", "com.example.dev"}, true), std::vector<std::int64_t>{200});
  EXPECT_EQ(reasons_, (std::vector<std::string>{"eligible", "container-status-unverified"}));
}

TEST_F(PlanTest, OversizedTableGivesOneRow) {
  // Pids 2 through 4098 make 4097 processes, too many to plan for.
  for (std::int64_t pid = 2; pid < 4099; ++pid) Add(pid, 1, "com.example.a");
  PausePlan plan = PlanPause(table_, owner_, {"com.example.a"}, std::nullopt);
  EXPECT_TRUE(plan.processes.empty());
  ASSERT_EQ(plan.rows.size(), 1u);
  // Bundle and name are empty because the refusal concerns the whole table, not the requested app.
  EXPECT_EQ(plan.rows[0], (AppRow{"", "", "too-many-processes", false}));
}

TEST(RecoveryRows, AnnotateAndUpdate) {
  // The parents form a chain, 10 to 11 to 12, while 13 stands apart. So com.a reaches 12 in two
  // steps and is appended after the com.b already there, which is not added twice.
  std::vector<Process> frozen(4);
  frozen[0].PID = 10;
  frozen[0].Bundle = "com.a";
  frozen[1].PID = 11;
  frozen[1].Parent = 10;
  frozen[2].PID = 12;
  frozen[2].Parent = 11;
  frozen[2].PauseApps = {"com.b"};
  frozen[3].PID = 13;
  frozen = annotatePauseApps(frozen, {"com.a", "com.b"});
  EXPECT_EQ(frozen[1].PauseApps, std::vector<std::string>{"com.a"});
  EXPECT_EQ(frozen[2].PauseApps, (std::vector<std::string>{"com.b", "com.a"}));
  EXPECT_TRUE(frozen[3].PauseApps.empty());

  std::vector<AppRow> rows = {{"com.a", "A", "paused", true},
                              {"com.b", "B", "recovery-needed", true},
                              {"com.c", "C", "not-running", false}};
  // The kept process has no bundle and lists only com.a, so that row needs recovery. The com.b row
  // turns to resumed, and com.c keeps not-running because it was never paused.
  updateRecoveryRows(rows, {frozen[1]});
  EXPECT_EQ(rows[0], (AppRow{"com.a", "A", "recovery-needed", true}));
  EXPECT_EQ(rows[1], (AppRow{"com.b", "B", "resumed", false}));
  EXPECT_EQ(rows[2], (AppRow{"com.c", "C", "not-running", false}));
  updateRecoveryRows(rows, {frozen[3]});  // unknown belonging affects every row
  for (const AppRow& r : rows) EXPECT_EQ(r.Reason, "recovery-needed");
}

}  // namespace
}  // namespace keepawake::engine
