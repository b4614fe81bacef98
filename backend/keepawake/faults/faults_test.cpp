// The daemon killed at every point where it changes the machine, and at
// random moments of a lease: restarted, it must bring the machine back (or
// wait for a recovery request where it cannot prove what it owned), and
// leave no paused application stopped. The daemon under test runs the power
// tool behind pmset-faults, which kills it at the point a test arms.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keepawake/daemon/daemon_test_support.h"

namespace keepawake::faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace daemon::testing;

const std::string kStatus = R"({"method":"status"})";

std::string StartRequest(const std::vector<std::string>& apps = {}) {
  return json{
      {"method", "start"},
      {"config", {{"seconds", 600}, {"lowPowerFloor", 20}, {"endFloor", 10}, {"apps", apps}}}}
      .dump();
}

// The stand-in's settings file: "name value" lines, a missing one is 0.
bool Setting(const std::string& name) {
  std::ifstream in(Sandbox::PmsetState());
  std::string n, v;
  while (in >> n >> v)
    if (n == name) return v == "1";
  return false;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A laptop on battery at 15 %: below the low-power floor, above the end floor.
void OnLowBattery() {
  const fs::path supplies = fs::path(Sandbox::PowerRoot()) / "sys/class/power_supply";
  WriteFile(supplies / "AC/online", "0\n");
  WriteFile(supplies / "BAT0/type", "Battery\n");
  WriteFile(supplies / "BAT0/scope", "System\n");
  WriteFile(supplies / "BAT0/status", "Discharging\n");
  WriteFile(supplies / "BAT0/capacity", "15\n");
}

json Journal() {
  std::ifstream in(Sandbox::StateDir() + "/lease.json");
  if (!in) return json{{"lease", nullptr}};
  return json::parse(in, nullptr, false);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { Sandbox::Reset(); }

  void StartDaemon() {
    fs::remove(Sandbox::ServiceSocket(false));
    fs::remove(Sandbox::ServiceSocket(true));
    daemon_ = SpawnWithOutput({GUARD_TEST_DAEMON_FAULTS});
    ASSERT_TRUE(Eventually([] { return fs::exists(Sandbox::ServiceSocket(true)); }, 20s))
        << daemon_.Errors();
  }
  // The daemon dies at the point `when` ("before" or "after") of the power
  // tool called with `args`.
  void Arm(const std::string& when, const std::string& args) {
    std::ofstream(fs::path(Sandbox::Dir()) / "faults")
        << daemon_.Pid() << " " << when << " " << args << "\n";
  }
  bool Died() { return daemon_.Wait(20s).has_value(); }

  static Proc Client(std::vector<std::string> args) {
    args.insert(args.begin(), GUARD_TEST_CLIENT);
    return SpawnWithOutput(args, kNobody);
  }
  static json Ask(const std::string& request) {
    Proc c = Client({request});
    auto line = c.ReadUntil(IsReply, 10s);
    return line ? Payload(*line)["status"] : json(json::value_t::discarded);
  }
  // Starts a lease from a --stdin client; its session id, or "" when the
  // daemon died on the way.
  static std::string Start(Proc& owner, const std::vector<std::string>& apps = {}) {
    owner.WriteLine(StartRequest(apps));
    auto line = owner.ReadUntil(
        [](const std::string& l) { return IsReply(l) || l.rfind("error ", 0) == 0; }, 20s);
    if (!line || !IsReply(*line)) return "";
    return Payload(*line)["status"]["sessionId"].get<std::string>();
  }

  enum class Outcome { kRestored, kManual, kEither };

  // After a kill, a restarted daemon either brings the machine back by
  // itself (sleep enabled, low power off, no lease kept), or, where the kill
  // fell between announcing a change and confirming it, cannot tell whose
  // setting it finds: it then keeps the lease, changes nothing, and stays in
  // manual recovery even through a recover request.
  void RestartAndExpect(const std::string& point, Outcome outcome) {
    SCOPED_TRACE(point);
    StartDaemon();
    json status;
    ASSERT_TRUE(Eventually(
        [&] {
          status = Ask(kStatus);
          return status.is_object() &&
                 (status["phase"] == "off" || (status["phase"] == "recovery-needed" &&
                                               status["reason"] == "manual-recovery-required"));
        },
        20s))
        << status.dump();
    const bool manual = status["phase"] == "recovery-needed";
    if (outcome != Outcome::kEither) {
      ASSERT_EQ(manual, outcome == Outcome::kManual) << status.dump();
    }
    if (manual) {
      const json kept = Journal()["lease"];
      EXPECT_TRUE(kept.is_object()) << Journal().dump();
      json recovered = Ask(json{{"method", "recover"}, {"sessionId", status["sessionId"]}}.dump());
      EXPECT_EQ(recovered["reason"], "manual-recovery-required") << recovered.dump();
      EXPECT_EQ(Journal()["lease"], kept);
      return;
    }
    EXPECT_TRUE(
        Eventually([] { return !Setting("SleepDisabled") && !Setting("lowpowermode"); }, 10s));
    EXPECT_TRUE(Journal()["lease"].is_null()) << Journal().dump();
    EXPECT_EQ(Ask(kStatus)["phase"], "off");
  }

  Proc daemon_;
};

// Each change the daemon makes to the power settings, killed on either side.
TEST_F(Faults, KilledAroundEachPowerChangeTheMachineComesBack) {
  struct Point {
    std::string args;  // the power tool's arguments at that point
    bool battery;      // on a low battery, so low power is switched too
    bool at_end;       // reached by ending the lease, not by starting it
  };
  const Point points[] = {
      {"-a disablesleep 1", false, false},
      {"-b lowpowermode 1", true, false},
      {"-b lowpowermode 0", true, true},
      {"-a disablesleep 0", false, true},
  };
  for (const Point& p : points) {
    for (const char* when : {"before", "after"}) {
      const std::string point = std::string(when) + " " + p.args;
      SCOPED_TRACE(point);
      Sandbox::Reset();
      if (p.battery) OnLowBattery();
      StartDaemon();
      Proc owner = Client({"--stdin"});
      if (p.at_end) {
        const std::string session = Start(owner);
        ASSERT_FALSE(session.empty());
        if (p.battery) {
          ASSERT_TRUE(Eventually([] { return Setting("lowpowermode"); }, 10s));
        }
        Arm(when, p.args);
        owner.WriteLine(json{{"method", "end"}, {"sessionId", session}}.dump());
      } else {
        Arm(when, p.args);
        Start(owner);
      }
      ASSERT_TRUE(Died()) << "the daemon never reached " << point;
      // A setting turned on but not yet confirmed cannot be proven ours.
      const bool unproven = std::string(when) == "after" && !p.at_end;
      RestartAndExpect(point, unproven ? Outcome::kManual : Outcome::kRestored);
      daemon_ = Proc();
    }
  }
}

// The daemon killed while it keeps an application paused: the application
// runs again once the daemon is back.
TEST_F(Faults, KilledWhileAnApplicationIsPaused) {
  const std::string app = UniqueAppId("org.example.sleeper");
  AppProcess sleeper(app, kNobody);
  StartDaemon();
  Proc owner = Client({"--stdin"});
  ASSERT_FALSE(Start(owner, {app}).empty());
  Sandbox::SetLid("closed");
  ASSERT_TRUE(Eventually([&] { return sleeper.State() == 'T'; }, 10s));
  // Killed once the stop is confirmed in the journal: a stop only announced
  // there cannot be proven the daemon's own, and stays for manual recovery.
  ASSERT_TRUE(Eventually(
      [] {
        json journal = Journal();
        if (!journal.is_object() || !journal["lease"].is_object()) return false;
        const json& frozen = journal["lease"]["frozen"];
        return frozen.is_array() && !frozen.empty() && frozen.back()["stopped"] == true;
      },
      10s))
      << Journal().dump();
  daemon_.Signal(SIGKILL);
  ASSERT_TRUE(Died());
  Sandbox::SetLid("open");
  RestartAndExpect("paused", Outcome::kRestored);
  EXPECT_TRUE(Eventually([&] { return sleeper.State() != 'T'; }, 10s));
}

// The daemon killed on either side of each journal write and each signal
// with which it stops an application (lid closed) or continues it (lid
// opened). Restarted, it continues the process wherever the journal proves
// the stop its own, and leaves it stopped for manual recovery, recorded as
// an unconfirmed stop, where it cannot.
TEST_F(Faults, KilledAtEachStepOfAPauseAndAResume) {
  struct Row {
    std::string point;     // "<when> <step>", as the control file arms it
    bool resuming;         // reached by opening the lid, not by closing it
    bool stopped_at_kill;  // the process's state when the daemon died
    Outcome outcome;       // after the restart
  };
  const Row rows[] = {
      {"before save-pause-entry", false, false, Outcome::kRestored},
      {"after save-pause-entry", false, false, Outcome::kRestored},
      {"before signal-stop", false, false, Outcome::kRestored},
      {"after signal-stop", false, true, Outcome::kManual},
      {"before save-pause-confirmed", false, true, Outcome::kManual},
      {"after save-pause-confirmed", false, true, Outcome::kRestored},
      {"before signal-continue", true, true, Outcome::kRestored},
      {"after signal-continue", true, false, Outcome::kRestored},
      {"before save-resume", true, false, Outcome::kRestored},
      {"after save-resume", true, false, Outcome::kRestored},
  };
  // Of this run alone: another run's sleepers of the same user must not join.
  const std::string app = UniqueAppId("org.example.stepper");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    Sandbox::Reset();
    AppProcess sleeper(app, kNobody);
    StartDaemon();
    Proc owner = Client({"--stdin"});
    ASSERT_FALSE(Start(owner, {app}).empty());
    const std::string when = row.point.substr(0, row.point.find(' '));
    const std::string step = row.point.substr(row.point.find(' ') + 1);
    if (row.resuming) {
      Sandbox::SetLid("closed");
      ASSERT_TRUE(Eventually(
          [] {
            const json lease = Journal()["lease"];
            return lease.is_object() && lease["frozen"].size() == 1 &&
                   lease["frozen"][0]["stopped"] == true;
          },
          10s))
          << Journal().dump();
      Arm(when, step);
      Sandbox::SetLid("open");
    } else {
      Arm(when, step);
      Sandbox::SetLid("closed");
    }
    ASSERT_TRUE(Died()) << "the daemon never reached " << row.point;
    EXPECT_EQ(sleeper.State() == 'T', row.stopped_at_kill) << sleeper.State();

    RestartAndExpect(row.point, row.outcome);
    if (row.outcome == Outcome::kManual) {
      // Still stopped, and the journal keeps it as a stop it never confirmed.
      EXPECT_EQ(sleeper.State(), 'T');
      const json frozen = Journal()["lease"]["frozen"];
      ASSERT_EQ(frozen.size(), 1u) << Journal().dump();
      EXPECT_EQ(frozen[0]["pid"], sleeper.Pid());
      EXPECT_EQ(frozen[0]["stopped"], false);
    } else {
      EXPECT_TRUE(Eventually([&] { return sleeper.State() != 'T'; }, 10s)) << sleeper.State();
    }
    daemon_ = Proc();
  }
}

// A few kills at random moments of a lease's life.
TEST_F(Faults, KilledAtRandomMomentsTheMachineComesBack) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    const int ms = std::uniform_int_distribution<int>(0, 1500)(random);
    SCOPED_TRACE("killed " + std::to_string(ms) + " ms after the start request");
    Sandbox::Reset();
    if (round % 2 == 1) OnLowBattery();
    StartDaemon();
    Proc owner = Client({"--stdin"});
    owner.WriteLine(StartRequest());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the moment itself is the test
    daemon_.Signal(SIGKILL);
    ASSERT_TRUE(Died());
    RestartAndExpect("random", Outcome::kEither);
    daemon_ = Proc();
  }
}

}  // namespace
}  // namespace keepawake::faults
