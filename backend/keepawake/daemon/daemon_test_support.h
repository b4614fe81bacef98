// Support for the daemon's integration tests: real processes with their
// standard streams, the build's sandbox (its power fixture tree and the
// power-tool stand-in's state file), and processes launched as applications.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/child_process.h"

namespace keepawake::daemon::testing {

using std::chrono::milliseconds;

inline constexpr uid_t kNobody = 65534;

// The tests' child process; the ones spawned here have their standard
// output and error held by the test (ReadLine, Errors).
using Proc = base::testing::ChildProcess;
Proc SpawnWithOutput(const std::vector<std::string>& args, std::optional<uid_t> user = {});

// A line of the test client: "reply <json>" or "push <json>".
bool IsReply(const std::string& line);
bool IsPush(const std::string& line);
// The JSON after the line's first word (discarded value when not JSON).
nlohmann::json Payload(const std::string& line);

// The build's sandbox of the daemon.
class Sandbox {
 public:
  // Removes everything the sandbox holds and lays out a fresh fixture: a
  // desktop on mains power, thermal state nominal, the lid open, sleep enabled.
  static void Reset();
  static std::string Dir();
  static std::string ServiceSocket(bool pre);
  static std::string StateDir();
  // The power-tool stand-in's state file.
  static std::string PmsetState();
  // The fixture tree the daemon reads as the machine's /sys and /proc.
  static std::string PowerRoot();
  // The lid in the fixture tree: "open" or "closed".
  static void SetLid(const std::string& state);
  // Writes the power-tool stand-in's state as someone else would.
  static void SetSleepDisabled(bool disabled);
  // The stand-in's "SleepDisabled", or nothing when unreadable.
  static std::optional<bool> SleepDisabled();
  // Where the sandboxed daemon looks for the system bus (none is there
  // unless a test starts one).
  static std::string SystemBus();
};

// `sleep` as `user`, put in the cgroup of an application launched as
// `app_id` (the process table then names it by that id).
class AppProcess {
 public:
  AppProcess(const std::string& app_id, uid_t user);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t Pid() const { return proc_.Pid(); }
  // The process's state letter ('S', 'T', ...), '?' when unknown.
  char State() const;

 private:
  Proc proc_;
  std::string cgroup_;
};

// `stem` made unique to this test process. Every checkout's tests share the
// machine's cgroup tree and process table, so two runs pausing one id at once
// would stop and continue each other's processes.
std::string UniqueAppId(const std::string& stem);

// Waits until `done` holds, checking every 20 ms; false after `timeout`.
bool Eventually(const std::function<bool()>& done, milliseconds timeout);

}  // namespace keepawake::daemon::testing
