// The engine's Host on this machine: the native probes compiled into the
// program, and the power-management tool run as a child for the two
// settings the probes do not report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "keepawake/engine/host.h"
#include "keepawake/engine/types.h"
#include "keepawake/host/docker.h"
#include "keepawake/host/logind.h"
#include "keepawake/host/probes.h"

namespace keepawake::host {

// The machine probes the host reads and changes the machine through
// (keepawake/host/probes.h, keepawake/protocol/process_identity.h).
class NativeProbes {
 public:
  virtual ~NativeProbes() = default;
  // The probe's reading (no setting of the power tool in it); none when
  // there is none.
  virtual std::optional<keepawake::Power> Power() = 0;
  // The table's rows; none when there are none.
  virtual std::optional<std::vector<Process>> Processes() = 0;
  virtual std::optional<std::string> BootId() = 0;
  // That exact process lives.
  virtual bool PeerAlive(pid_t pid, uid_t uid, std::uint64_t start) = 0;
  // Its group; none when that exact process cannot be verified.
  virtual std::optional<gid_t> PeerGid(pid_t pid, uid_t uid, std::uint64_t start) = 0;
  virtual SignalOutcome Signal(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                               std::string_view executable, bool stop) = 0;
};

// The probes of this machine. An allocation that fails while the power
// reading or the table is built gives none rather than an exception.
class MachineProbes : public NativeProbes {
 public:
  std::optional<keepawake::Power> Power() override;
  std::optional<std::vector<Process>> Processes() override;
  std::optional<std::string> BootId() override;
  bool PeerAlive(pid_t pid, uid_t uid, std::uint64_t start) override;
  std::optional<gid_t> PeerGid(pid_t pid, uid_t uid, std::uint64_t start) override;
  SignalOutcome Signal(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                       std::string_view executable, bool stop) override;
};

struct HostTools {
  std::string pmset;      // the power-management tool
  std::string docker;     // the container runtime's tool
  std::string empty_dir;  // where the container probe runs
};

// The compiled-in tools; tests build a host over their own.
HostTools DefaultHostTools();

struct NativeHostOptions {
  HostTools tools = DefaultHostTools();
  std::shared_ptr<NativeProbes> probes;      // null: MachineProbes
  std::shared_ptr<const base::Clock> clock;  // null: the system clock
  // Told one line (PowerToolFailureLine) whenever a run of the power tool
  // fails or its reading cannot be used, or logind gives no inhibitor;
  // unset: nobody.
  std::function<void(const std::string&)> log;
  // The system bus's socket, where logind holds the lease's inhibitor;
  // empty: no inhibitor is ever taken (tests, --inspect).
  std::string system_bus;
};

// The log line of a failed run of the power tool `pmset` with `args`: what
// happened and the first line the tool wrote to standard error, quoted and
// cut to a bounded length (it is the tool's text, going into a log).
std::string PowerToolFailureLine(const std::string& pmset, const std::vector<std::string>& args,
                                 const base::Error& err, std::string_view errors);

class NativeHost final : public engine::Host {
 public:
  NativeHost() : NativeHost(NativeHostOptions{}) {}
  explicit NativeHost(NativeHostOptions options);

  base::Result<std::string> BootID() override;
  bool PeerAlive(const engine::Peer& peer) override;
  // The native reading with the two tool settings, which are read at most
  // once per 5 seconds unless a change or InvalidatePower dropped them.
  base::Result<keepawake::Power> Power() override;
  base::Result<std::vector<Process>> Processes() override;
  base::Error SetLowPower(bool on) override;
  base::Error SetSleep(bool disabled) override;
  base::Error Signal(const Process& process, bool stop) override;

  void InvalidatePower() override;
  base::Result<bool> DockerIdle(const engine::Peer& peer) override;
  // A logind inhibitor naming the owner's user and program and the
  // deadline; when logind gives none, one line in the log and nothing else.
  void Inhibit(const engine::Peer& owner, std::int64_t deadline) override;
  void Uninhibit() override;

 private:
  base::Error Set(const std::vector<std::string>& args) EXCLUDES(mu_);
  // Reads both settings under one time limit; the cache is untouched on failure.
  base::Error Refresh() REQUIRES(mu_);

  // Runs the power tool within `ctx` and tells the log when it fails. A
  // reading (`out` given, for its standard output) runs with the daemon's
  // environment, a change with nativePowerMutationEnv.
  base::Error RunTool(const std::shared_ptr<base::Context>& ctx,
                      const std::vector<std::string>& args, std::string* out) const;

  const HostTools tools_;
  const std::shared_ptr<NativeProbes> probes_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::function<void(const std::string&)> log_;
  LogindInhibitor inhibitor_;

  base::Mutex mu_;
  // When the cached reading was taken; none: no reading.
  std::optional<base::Time> at_ GUARDED_BY(mu_);
  bool sleep_ GUARDED_BY(mu_) = false;
  std::optional<bool> low_ GUARDED_BY(mu_);
};

// The name of user `uid`, or "user <uid>" when it has none.
std::string UserName(std::uint32_t uid);
// The file name of the program that process `owner` runs, or its short name,
// or "process <pid>" when that exact process cannot be read.
std::string ProgramOf(const engine::Peer& owner);

// A probe's text; none is "native-unavailable".
base::Result<std::string> nativeString(std::optional<std::string> text);

}  // namespace keepawake::host
