#include "platform/pathmonitor/pathmonitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pathmonitor::Status;

constexpr const char* kV4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kV4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
constexpr const char* kV4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
constexpr const char* kV6LoReject =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
constexpr const char* kV6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n";

TEST(HasDefaultRoute, Table) {
  const std::string v4h = kV4Header;
  struct Case {
    std::string v4, v6;
    bool want;
  } cases[] = {
      {v4h + kV4Default, "", true},
      {v4h + kV4Subnet, kV6LoReject, false},
      {v4h, std::string(kV6LoReject) + kV6Default, true},
      {v4h + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "", false},  // down
      {v4h + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "", false},
      {"", "", false},
      {"garbage\n", "garbage\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathmonitor::HasDefaultRoute(c.v4, c.v6), c.want) << c.v4 << c.v6;
}

TEST(RouteMonitor, DeliversTheFirstReadingAndEachChange) {
  char tmpl[] = "/tmp/pathmonitor-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto write = [&](const std::string& v4) {
    std::ofstream(dir / "route.tmp") << v4;
    fs::rename(dir / "route.tmp", dir / "route");
  };
  write(kV4Header);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> seen;
  auto wait_for = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  };
  auto queue = platform::Queue::Create("pathmonitor-test");
  auto monitor = pathmonitor::RouteMonitor({dir.string(), std::chrono::milliseconds(10)});
  monitor->Start(queue, [&](Status s) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(s);
    cv.notify_all();
  });
  ASSERT_TRUE(wait_for(1));
  write(std::string(kV4Header) + kV4Default);
  ASSERT_TRUE(wait_for(2));
  write(kV4Header);
  ASSERT_TRUE(wait_for(3));
  queue->Sync([&] { monitor->Cancel(); });
  write(std::string(kV4Header) + kV4Default);
  queue->Sync([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen,
            (std::vector<Status>{Status::kUnsatisfied, Status::kSatisfied, Status::kUnsatisfied}));
  fs::remove_all(dir);
}

}  // namespace
