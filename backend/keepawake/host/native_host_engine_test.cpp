// The engine over the real host adapter and the real journal: a lease from
// a real unprivileged client process starts and ends, and the machine and
// the journal are left as they were found.
#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "keepawake/engine/engine.h"
#include "keepawake/host/host_test_support.h"
#include "keepawake/host/journal.h"
#include "keepawake/host/native_host.h"
#include "keepawake/protocol/process_identity.h"

namespace keepawake::host {
namespace {

using testing::ReadFile;
using testing::ScopedChdir;
using testing::TempDir;

TEST(HostEngine, LeaseFromTrustedPeerStartsAndEnds) {
  // The stand-in starts with its settings off (no state file) and keeps
  // them in "settings" in the working directory.
  TempDir tools{0755};
  TempDir state;
  ScopedChdir in_tools(tools.Path());

  NativeHostOptions o;
  o.tools.pmset = PMSET_TOOL;
  o.tools.empty_dir = tools.Path();
  auto host = std::make_shared<NativeHost>(o);
  base::Result<std::unique_ptr<DiskJournal>> opened = OpenJournal(state / "db");
  ASSERT_TRUE(opened.Ok()) << opened.Error().Message();
  std::shared_ptr<DiskJournal> journal = std::move(opened).Value();
  base::Result<std::unique_ptr<engine::Engine>> made =
      engine::Engine::NewEngine(host, journal, nullptr);
  ASSERT_TRUE(made.Ok()) << made.Error().Message();
  engine::Engine& engine = **made;

  base::testing::SpawnOptions as_nobody;
  as_nobody.user = 65534;
  auto client = base::testing::ChildProcess::Spawn({"/bin/sleep", "60"}, as_nobody);
  const base::Result<std::uint64_t> start = keepawake::ProcessStart(client.Pid());
  ASSERT_TRUE(start.Ok()) << start.Error().Message();
  const engine::Peer owner{65534, client.Pid(), *start, true};

  engine::StatusResult started = engine.Start(owner, Config{3600, 20, 10, std::nullopt, false, ""});
  ASSERT_TRUE(started.error.Ok()) << started.error.Message();
  EXPECT_EQ(started.status.Phase, Phase::kRunning);
  EXPECT_TRUE(started.status.Owned);
  EXPECT_TRUE(started.status.SleepManaged);
  EXPECT_EQ(ReadFile("settings"), "SleepDisabled 1\nlowpowermode 0\n");
  base::Result<std::optional<engine::Lease>> journalled = journal->Load();
  ASSERT_TRUE(journalled.Ok()) << journalled.Error().Message();
  ASSERT_TRUE(*journalled);
  EXPECT_EQ((*journalled)->ID, started.status.SessionID);
  EXPECT_EQ((*journalled)->Peer, owner);
  EXPECT_TRUE((*journalled)->SleepClaim);

  EXPECT_TRUE(engine.Tick().Ok()) << "a tick with a live owner";
  EXPECT_EQ(engine.Snapshot(owner).Phase, Phase::kRunning);

  engine::StatusResult ended = engine.End(owner, started.status.SessionID);
  ASSERT_TRUE(ended.error.Ok()) << ended.error.Message();
  EXPECT_EQ(ended.status.Phase, Phase::kOff);
  EXPECT_EQ(ended.status.Reason, Reason::kUserEnded);
  EXPECT_EQ(ReadFile("settings"), "SleepDisabled 0\nlowpowermode 0\n");
  EXPECT_EQ(ReadFile(journal->Path()), R"({"version":1,"lease":null})");
  journalled = journal->Load();
  ASSERT_TRUE(journalled.Ok());
  EXPECT_FALSE(*journalled);
}

}  // namespace
}  // namespace keepawake::host
