// A fixture with an engine over a fake host, an in-memory journal and a test
// clock, and an owner process that lives on the fake machine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keepawake/engine/engine.h"
#include "keepawake/engine/testing/fake_host.h"
#include "keepawake/engine/testing/memory_journal.h"
#include "keepawake/engine/testing/test_clock.h"

namespace keepawake::engine::testing {

inline constexpr std::uint32_t kOwnerUID = 501;
inline constexpr std::uint64_t kStartBase = 1'699'000'000'000'000;

inline Config DefaultConfig() {
  Config c;
  c.Seconds = 3600;
  c.LowPowerFloor = 30;
  c.EndFloor = 10;
  return c;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Power& p = host_->machine.power;
    p.LowPower = false;
    p.Percent = 80;
    p.Battery = true;
    p.Charging = true;
    p.LidClosed = false;
    AddProcess(1000, 1, kOwnerUID, "com.korvan.quor", "Quor");
  }

  // A process on the fake machine; its peer has the same identity.
  Process& AddProcess(std::int64_t pid, std::int64_t parent, std::uint32_t uid,
                      std::string bundle = "", std::string name = "") {
    Process p;
    p.PID = pid;
    p.Parent = parent;
    p.UID = uid;
    p.Start = kStartBase + static_cast<std::uint64_t>(pid);
    p.Bundle = std::move(bundle);
    p.Name = std::move(name);
    p.Executable = "/opt/bin/proc" + std::to_string(pid);
    host_->machine.processes.push_back(p);
    return host_->machine.processes.back();
  }
  static Peer PeerOf(std::int64_t pid, std::uint32_t uid = kOwnerUID) {
    return Peer{uid, pid, kStartBase + static_cast<std::uint64_t>(pid), true};
  }
  void RemoveProcess(std::int64_t pid) {
    std::erase_if(host_->machine.processes, [&](const Process& p) { return p.PID == pid; });
  }

  void Build(const std::shared_ptr<Host>& over = nullptr) {
    auto made = Engine::NewEngine(over ? over : host_, journal_, clock_);
    ASSERT_TRUE(made.Ok()) << made.Error().Message();
    engine_ = std::move(*made);
  }
  // Starts a lease for the owner and returns its session id.
  std::string StartLease(const Config& config = DefaultConfig()) {
    StatusResult r = engine_->Start(owner_, config);
    EXPECT_TRUE(r.error.Ok()) << r.error.Message();
    EXPECT_EQ(r.status.Phase, Phase::kRunning);
    return r.status.SessionID;
  }
  Snapshot Status() { return engine_->Snapshot(owner_); }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<MemoryJournal> journal_ = std::make_shared<MemoryJournal>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<Engine> engine_;
  Peer owner_ = PeerOf(1000);
};

}  // namespace keepawake::engine::testing
