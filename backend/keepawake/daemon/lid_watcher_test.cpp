// The lid watcher over fixture trees, with the main loop run by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "keepawake/daemon/lid_watcher.h"
#include "platform/queue/queue.h"

namespace {

struct Event {
  uintptr_t handle;
  int32_t state;
};
std::mutex eventsMu;
std::vector<Event> events;
std::size_t stopAt = 0;  // the main loop stops once this many events came

void RecordEvent(std::uintptr_t handle, std::int32_t state) {
  std::lock_guard<std::mutex> lock(eventsMu);
  events.push_back({handle, state});
  if (events.size() == stopAt) platform::StopMain();
}

}  // namespace

namespace keepawake::native {
namespace {

namespace fs = std::filesystem;

class LidWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("guard-lid-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::lock_guard<std::mutex> lock(eventsMu);
    events.clear();
  }
  void TearDown() override { fs::remove_all(root); }

  void SetLid(const char* state) {
    fs::path dir = root / "proc/acpi/button/lid/LID0";
    fs::create_directories(dir);
    std::ofstream(dir / "state") << "state:      " << state << "\n";
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(eventsMu);
    return events;
  }
  // Runs the main loop until `count` events in all came, or `limit` passed.
  void RunUntil(std::size_t count, std::chrono::milliseconds limit) {
    {
      std::lock_guard<std::mutex> lock(eventsMu);
      if (events.size() >= count) return;
      stopAt = count;
    }
    // A limit left over from an earlier run must not end a later one.
    static int runs = 0;
    const int run = ++runs;
    platform::Queue::Main()->After(limit, [run] {
      if (run == runs) platform::StopMain();
    });
    platform::RunMain();
  }

  fs::path root;
};

TEST_F(LidWatcher, ReportsAtOnceThenEveryChangeUntilUnwatched) {
  SetLid("closed");
  void* watch = WatchLidAt(7, root.string(), RecordEvent);
  ASSERT_NE(watch, nullptr);
  // The first event came before the watch was handed out.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].handle, 7u);
  EXPECT_EQ(Events()[0].state, 1);

  SetLid("open");
  RunUntil(2, std::chrono::seconds(5));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].state, 0);

  // An unchanged reading is no event.
  RunUntil(3, std::chrono::milliseconds(1200));
  EXPECT_EQ(Events().size(), 2u);

  quorGuardUnwatchLid(watch);
  SetLid("closed");
  RunUntil(3, std::chrono::milliseconds(1200));
  EXPECT_EQ(Events().size(), 2u);

  quorGuardUnwatchLid(nullptr);
}

TEST_F(LidWatcher, NoLidIsUnknown) {
  void* watch = WatchLidAt(9, root.string(), RecordEvent);
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].state, -1);
  quorGuardUnwatchLid(watch);
}

TEST_F(LidWatcher, FromAnotherThreadTheWorkRunsOnTheMainThread) {
  SetLid("open");
  void* watch = nullptr;
  std::size_t seenBeforeReturn = 0;
  std::thread other([&] {
    watch = WatchLidAt(3, root.string(), RecordEvent);
    seenBeforeReturn = Events().size();
    quorGuardUnwatchLid(watch);
    platform::Queue::Main()->Async([] { platform::StopMain(); });
  });
  platform::RunMain();
  other.join();
  EXPECT_NE(watch, nullptr);
  ASSERT_EQ(seenBeforeReturn, 1u);
  EXPECT_EQ(Events()[0].state, 0);
}

}  // namespace
}  // namespace keepawake::native
