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

namespace guardtest {

using std::chrono::milliseconds;

inline constexpr uid_t kNobody = 65534;

// A child process whose standard input, output and error the test holds.
class Proc {
 public:
  struct Options {
    std::optional<uid_t> user;  // run as this user (and its own group)
  };
  static Proc Spawn(const std::vector<std::string>& args, Options options = {});

  Proc() = default;
  Proc(Proc&& other) noexcept;
  Proc& operator=(Proc&& other) noexcept;
  ~Proc();  // kills and reaps

  pid_t pid() const { return pid_; }
  // The next line of standard output (without its line feed), or nothing
  // when none came within `timeout` or the output ended.
  std::optional<std::string> ReadLine(milliseconds timeout);
  // Lines until one satisfies `match` (returned), or nothing by `timeout`.
  // Every line read is kept in seen().
  std::optional<std::string> ReadUntil(const std::function<bool(const std::string&)>& match,
                                       milliseconds timeout);
  const std::vector<std::string>& seen() const { return seen_; }
  void WriteLine(const std::string& line);
  void CloseStdin();
  void Signal(int sig);
  // The exit status (as waitpid gives it), or nothing while it still runs
  // after `timeout`.
  std::optional<int> Wait(milliseconds timeout);
  // Everything on standard error so far (after Wait: all of it).
  std::string Errors();

 private:
  void Close();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::vector<std::string> seen_;
};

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
};

// `sleep` as `user`, put in the cgroup of an application launched as
// `appId` (the process table then names it by that id).
class AppProcess {
 public:
  AppProcess(const std::string& appId, uid_t user);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return proc_.pid(); }
  // The process's state letter ('S', 'T', ...), '?' when unknown.
  char State() const;

 private:
  Proc proc_;
  std::string cgroup_;
};

// Waits until `done` holds, checking every 20 ms; false after `timeout`.
bool Eventually(const std::function<bool()>& done, milliseconds timeout);

}  // namespace guardtest
