#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "keepawake/host/native_test_util.h"
#include "keepawake/host/process_table.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/process_identity.h"

namespace keepawake::host {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::SpawnSleeper;
using testing::StartOf;

TEST(ProcStatus, ParsesStatAndStatus) {
  const std::string stat =
      "4242 (a) b) c) T 17 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456 100 1 "
      "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  const std::string status =
      "Name:\ta b) "
      "c\nTgid:\t4242\nPid:\t4242\nUid:\t1000\t1001\t1002\t1003\nGid:\t20\t21\t22\t23\n";
  auto st = base::ParseProcStatus(stat, status);
  ASSERT_TRUE(st.Ok()) << st.Error().Message();
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->comm, "a) b) c");
  EXPECT_EQ(st->state, 'T');
  EXPECT_EQ(st->ppid, 17);
  EXPECT_EQ(st->start_ticks, 123456u);
  EXPECT_EQ(st->ruid, 1000u);
  EXPECT_EQ(st->euid, 1001u);
  EXPECT_EQ(st->egid, 21u);
  EXPECT_TRUE(st->Stopped());
  EXPECT_FALSE(base::ParseProcStatus("4242 (a) T 1 2", status).Ok());
  EXPECT_FALSE(base::ParseProcStatus(stat, "Tgid:\t4242\n").Ok());
  // A negative process id is no process's (found by the procfs fuzzer).
  EXPECT_FALSE(base::ParseProcStatus("-" + stat, status).Ok());
}

TEST(ProcessStart, StableAndFromTheKernel) {
  const base::Result<std::uint64_t> own = ProcessStart(::getpid());
  ASSERT_TRUE(own.Ok()) << own.Error().Message();
  ASSERT_NE(*own, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ProcessStart(::getpid()).Value(), *own);
  // Within a few seconds of the wall clock (the tick is the kernel's).
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(*own, static_cast<std::uint64_t>(now_us) + 2000000u);
  EXPECT_GT(*own + 600000000u, static_cast<std::uint64_t>(now_us));
  for (pid_t none : {0, -5, 0x3fffffff}) EXPECT_FALSE(ProcessStart(none).Ok()) << none;
}

TEST(Peer, ExactProcessOnly) {
  auto child = SpawnSleeper();
  const pid_t pid = child.Pid();
  const std::uint64_t start = StartOf(pid);
  EXPECT_TRUE(PeerAlive(pid, kNobody, start));
  EXPECT_EQ(PeerGid(pid, kNobody, start), gid_t{65534});

  struct Case {
    const char* name;
    pid_t pid;
    uid_t uid;
    uint64_t start;
  } refused[] = {
      {"pid 1", 1, 0, StartOf(1)},     {"pid 0", 0, 0, 1},
      {"start 0", pid, kNobody, 0},    {"another start (a reused id)", pid, kNobody, start + 1},
      {"another user", pid, 0, start},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(PeerAlive(c.pid, c.uid, c.start)) << c.name;
    EXPECT_EQ(PeerGid(c.pid, c.uid, c.start), std::nullopt) << c.name;
  }

  auto rec = OpenMatching(pid, ::getpid(), kNobody, start);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status.ppid, ::getpid());
  EXPECT_EQ(rec->status.euid, kNobody);
  EXPECT_EQ(rec->status.egid, 65534u);
  EXPECT_EQ(rec->start, start);
  EXPECT_FALSE(rec->status.Stopped());
  EXPECT_EQ(rec->status.comm, "sleep");
  EXPECT_FALSE(OpenMatching(pid, 1, kNobody, start));
  EXPECT_TRUE(OpenMatching(pid, -1, kNobody, start));

  child.Kill();
  EXPECT_FALSE(PeerAlive(pid, kNobody, start));
  EXPECT_EQ(PeerGid(pid, kNobody, start), std::nullopt);
}

TEST(Peer, AThreadIsNotAProcess) {
  pid_t tid = 0;
  std::uint64_t start = 0;
  std::thread t([&] {
    tid = ::gettid();
    start = StartOf(tid);
  });
  t.join();
  // The thread has ended; a live one is refused too.
  std::atomic<bool> stop{false};
  std::atomic<pid_t> live{0};
  std::thread t2([&] {
    live = ::gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (live == 0) std::this_thread::yield();
  EXPECT_FALSE(PeerAlive(live, 0, StartOf(live)));
  EXPECT_TRUE(PeerAlive(::getpid(), 0, StartOf(::getpid())));
  stop = true;
  t2.join();
  (void)tid;
  (void)start;
}

class ProcessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = fs::temp_directory_path() / ("table_apps." + std::to_string(::getpid()));
    fs::create_directories(apps_);
    std::ofstream(apps_ / "org.example.browser.desktop") << "[Desktop Entry]\nName=Mini Browser\n";
    std::ofstream(apps_ / "ORG.Example.Browser.desktop")
        << "[Desktop Entry]\nName=Browser\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(apps_ / "org.example.Notes.desktop") << "[Desktop Entry]\nName=Notes\n";
  }
  void TearDown() override { fs::remove_all(apps_); }

  nlohmann::json Table(std::size_t limit = 4096) {
    std::optional<std::string> text = ProcessesJson({{apps_.string()}, limit});
    if (!text) return nullptr;
    return nlohmann::json::parse(*text);
  }
  static nlohmann::json Row(const nlohmann::json& table, pid_t pid) {
    for (const auto& row : table)
      if (row["pid"] == pid) return row;
    return nullptr;
  }

  fs::path apps_;
};

TEST_F(ProcessTable, RowsFromTheKernel) {
  auto child = SpawnSleeper();
  ASSERT_EQ(::kill(child.Pid(), SIGSTOP), 0);
  while (testing::StateOf(child.Pid()) != 'T') std::this_thread::yield();

  nlohmann::json table = Table();
  ASSERT_TRUE(table.is_array());
  for (const auto& row : table) {
    EXPECT_EQ(row.size(), 9u);
    EXPECT_GE(row["pid"].get<int>(), 2);
  }
  nlohmann::json row = Row(table, child.Pid());
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row, (nlohmann::json{{"pid", child.Pid()},
                                 {"parent", ::getpid()},
                                 {"uid", kNobody},
                                 {"start", StartOf(child.Pid())},
                                 {"bundle", ""},
                                 {"name", "sleep"},
                                 {"executable", testing::kSleep},
                                 {"protected", false},
                                 {"stopped", true}}));
  nlohmann::json self = Row(table, ::getpid());
  EXPECT_EQ(self["start"], ProcessStart(::getpid()).Value());
  EXPECT_EQ(self["executable"], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self["stopped"], false);
}

TEST_F(ProcessTable, MoreProcessesThanTheLimitGiveNoTable) {
  EXPECT_TRUE(Table(4096).is_array());
  EXPECT_TRUE(Table(3).is_null());
}

TEST_F(ProcessTable, LaunchedApplication) {
  const std::string file = "GIO_LAUNCHED_DESKTOP_FILE=/home/u/.local/share/applications/";
  auto browser = SpawnSleeper(
      kNobody, {file + "org.example.browser.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID={pid}"});
  auto notes = SpawnSleeper(
      kNobody, {file + "org.example.Notes.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID={pid}"});
  auto inherited = SpawnSleeper(
      kNobody, {file + "org.example.Notes.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=1"});
  auto unknown =
      SpawnSleeper(kNobody, {file + "absent.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID={pid}"});

  nlohmann::json table = Table();
  nlohmann::json row = Row(table, browser.Pid());
  // Differs only in letter case from a registered https handler: protected.
  EXPECT_EQ(row["bundle"], "org.example.browser");
  EXPECT_EQ(row["name"], "Mini Browser");
  EXPECT_EQ(row["protected"], true);
  row = Row(table, notes.Pid());
  EXPECT_EQ(row["bundle"], "org.example.Notes");
  EXPECT_EQ(row["name"], "Notes");
  EXPECT_EQ(row["protected"], false);
  for (pid_t pid : {inherited.Pid(), unknown.Pid()}) {
    row = Row(table, pid);
    EXPECT_EQ(row["bundle"], "");
    EXPECT_EQ(row["name"], "sleep");
  }
}

// A unit that a launcher made for an application: only the process it put
// there is the application, not that process's children.
TEST_F(ProcessTable, ApplicationUnit) {
  fs::path hierarchy;
  for (const char* h : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"})
    if (fs::exists(fs::path(h) / "cgroup.procs")) {
      hierarchy = h;
      break;
    }
  if (hierarchy.empty()) GTEST_SKIP() << "no writable cgroup hierarchy";
  const fs::path unit =
      hierarchy / ("app-test-org.example.Tool-" + std::to_string(::getpid()) + ".scope");
  std::error_code ec;
  if (!fs::create_directory(unit, ec)) GTEST_SKIP() << "cannot create a cgroup: " << ec.message();

  {
    // The launched program waits for its input to close, then starts a child.
    base::testing::SpawnOptions opts;
    opts.user = kNobody;
    auto app =
        base::testing::ChildProcess::Spawn({"/bin/sh", "-c", "read x; sleep 1000 & wait"}, opts);
    std::ofstream(unit / "cgroup.procs") << app.Pid() << std::flush;
    app.CloseStdin();
    nlohmann::json table, helper;
    for (int i = 0; i < 2000 && helper.is_null(); ++i) {
      table = Table();
      for (const auto& row : table)
        if (row["parent"] == app.Pid() && row["name"] == "sleep") helper = row;
      if (helper.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (helper.is_null()) {
      ADD_FAILURE() << "the launched program's child did not appear";
    } else {
      EXPECT_EQ(Row(table, app.Pid())["bundle"], "org.example.Tool");
      EXPECT_EQ(Row(table, app.Pid())["name"], "sh");  // no desktop entry of that name
      EXPECT_EQ(helper["bundle"], "");
      // The program reaps its child and ends, leaving the unit empty.
      ::kill(helper["pid"].get<pid_t>(), SIGKILL);
      app.Wait();
    }
  }
  for (int i = 0; i < 400 && !fs::remove(unit, ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(unit));
}

}  // namespace
}  // namespace keepawake::host
