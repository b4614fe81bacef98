// The lid watcher over fixture trees, with the main loop run by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "keepawake/daemon/lid_watcher.h"
#include "platform/queue/queue.h"

namespace {

struct Event {
  int watch;
  std::optional<bool> closed;
};
std::mutex events_mu;
std::vector<Event> events;
std::size_t stop_at = 0;  // the main loop stops once this many events came

// A sink that records the events of watch `watch`.
keepawake::daemon::LidSink Recorder(int watch) {
  return [watch](std::optional<bool> closed) {
    std::lock_guard<std::mutex> lock(events_mu);
    events.push_back({watch, closed});
    if (events.size() == stop_at) platform::StopMain();
  };
}

}  // namespace

namespace keepawake::daemon {
namespace {

namespace fs = std::filesystem;

class LidWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("guard-lid-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::lock_guard<std::mutex> lock(events_mu);
    events.clear();
  }
  void TearDown() override { fs::remove_all(root_); }

  void SetLid(const char* state) {
    fs::path dir = root_ / "proc/acpi/button/lid/LID0";
    fs::create_directories(dir);
    std::ofstream(dir / "state") << "state:      " << state << "\n";
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(events_mu);
    return events;
  }
  // Runs the main loop until `count` events in all came, or `limit` passed.
  void RunUntil(std::size_t count, std::chrono::milliseconds limit) {
    {
      std::lock_guard<std::mutex> lock(events_mu);
      if (events.size() >= count) return;
      stop_at = count;
    }
    // A limit left over from an earlier run must not end a later one.
    static int runs = 0;
    const int run = ++runs;
    platform::Queue::Main()->After(limit, [run] {
      if (run == runs) platform::StopMain();
    });
    platform::RunMain();
  }

  fs::path root_;
};

TEST_F(LidWatcher, ReportsAtOnceThenEveryChangeUntilUnwatched) {
  SetLid("closed");
  QuorLidObserver* watch = WatchLidAt(root_.string(), Recorder(7));
  ASSERT_NE(watch, nullptr);
  // The first event came before the watch was handed out.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].watch, 7);
  EXPECT_EQ(Events()[0].closed, true);

  SetLid("open");
  RunUntil(2, std::chrono::seconds(5));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].closed, false);

  // An unchanged reading is no event.
  RunUntil(3, std::chrono::milliseconds(1200));
  EXPECT_EQ(Events().size(), 2u);

  quorGuardUnwatchLid(watch);
  SetLid("closed");
  RunUntil(3, std::chrono::milliseconds(1200));
  EXPECT_EQ(Events().size(), 2u);

  quorGuardUnwatchLid(nullptr);
  EXPECT_EQ(WatchLidAt(root_.string(), nullptr), nullptr);
}

TEST_F(LidWatcher, NoLidIsUnknown) {
  QuorLidObserver* watch = WatchLidAt(root_.string(), Recorder(9));
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].closed, std::nullopt);
  quorGuardUnwatchLid(watch);
}

TEST_F(LidWatcher, FromAnotherThreadTheWorkRunsOnTheMainThread) {
  SetLid("open");
  QuorLidObserver* watch = nullptr;
  std::size_t seen_before_return = 0;
  std::thread other([&] {
    watch = WatchLidAt(root_.string(), Recorder(3));
    seen_before_return = Events().size();
    quorGuardUnwatchLid(watch);
    platform::Queue::Main()->Async([] { platform::StopMain(); });
  });
  platform::RunMain();
  other.join();
  EXPECT_NE(watch, nullptr);
  ASSERT_EQ(seen_before_return, 1u);
  EXPECT_EQ(Events()[0].closed, false);
}

}  // namespace
}  // namespace keepawake::daemon
