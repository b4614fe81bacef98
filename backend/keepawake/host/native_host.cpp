/*
 * Answers the engine's questions about the machine from two sources: probes for power, processes
 * and signals, and child runs of the power tool for the sleep and low-power settings. Power()
 * takes the probe's reading first and then lays the two settings over it from a cache guarded by
 * mu_, which Refresh fills and Set drops after each attempted change. Tool runs go through
 * RunTool, which picks the child's environment and logs failures. The logind inhibitor stands
 * apart from this: a failure to take it is logged and never returned.
 */
#include "keepawake/host/native_host.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/context.h"
#include "base/quote.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/host/native_environment.h"
#include "keepawake/host/power.h"
#include "keepawake/host/power_probe.h"
#include "keepawake/host/probes.h"
#include "keepawake/host/process_table.h"
#include "keepawake/protocol/process_identity.h"
#include "keepawake/protocol/settings.h"
#include "platform/apps/app_identity.h"
#include "sysproc/sysproc.h"

namespace keepawake::host {

namespace {

constexpr auto kPmsetLimit = std::chrono::seconds(5);
constexpr auto kPowerCacheFor = std::chrono::seconds(5);

// Process ids arrive as 64-bit values, and a plain cast would wrap: 2^32 + 42 would become 42,
// which is some other process.
bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// Of the tool's standard error only the first line is told.
constexpr std::size_t kToolErrorsKept = 4096;
constexpr std::size_t kToolLineShown = 240;

// At most kToolLineShown bytes of `text` in whole characters, marked when
// cut; quoted when it is the tool's own text.
std::string Told(std::string_view text, bool quoted) {
  std::string_view kept = text;
  if (kept.size() > kToolLineShown) {
    // text[n] is the first byte left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so n moves back to that character's first byte: with a two-byte character
    // at 239 and 240, n ends at 239 and the whole character is dropped.
    std::size_t n = kToolLineShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    kept = text.substr(0, n);
  }
  // Quoting comes after the cut, so the limit counts bytes of the original text and escapes can
  // make the result longer.
  std::string out = quoted ? base::Quote(kept) : std::string(kept);
  return kept.size() < text.size() ? out + " (cut)" : out;
}

}  // namespace

std::optional<keepawake::Power> MachineProbes::Power() {
  try {
    return ReadPower(PowerRoot());
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: no reading rather than an exception
  }
}

std::optional<std::vector<Process>> MachineProbes::Processes() {
  try {
    return ReadProcessTable({apps::SystemAppDirs(), engine::kMaxProcessTable});
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: as the JSON probe answers
  }
}

// The qualified name reaches the free function; a plain BootId() would call this member again
// without end. PeerAlive and PeerGid below are qualified for the same reason.
std::optional<std::string> MachineProbes::BootId() { return host::BootId(); }

bool MachineProbes::PeerAlive(pid_t pid, uid_t uid, std::uint64_t start) {
  return keepawake::PeerAlive(pid, uid, start);
}

std::optional<gid_t> MachineProbes::PeerGid(pid_t pid, uid_t uid, std::uint64_t start) {
  return keepawake::PeerGid(pid, uid, start);
}

SignalOutcome MachineProbes::Signal(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                                    std::string_view executable, bool stop) {
  return SignalProcess(pid, parent, uid, start, executable, stop);
}

HostTools DefaultHostTools() {
  return {std::string(settings::Pmset()), std::string(settings::Docker()),
          std::string(settings::ContainerDir())};
}

std::string PowerToolFailureLine(const std::string& pmset, const std::vector<std::string>& args,
                                 const base::Error& err, std::string_view errors) {
  std::string line = "the power tool failed: " + pmset;
  for (const std::string& a : args) line += " " + a;
  const sysproc::RunFailure* f = err.As<sysproc::RunFailure>();
  if (f && f->kind == sysproc::FailureKind::kExit)
    line += " exited with status " + std::to_string(f->exit_status);
  else if (f && f->kind == sysproc::FailureKind::kKilled && f->signal != 0)
    line += " was killed by signal " + std::to_string(f->signal);
  else
    line += ": " + err.Message();  // not started, or stopped at its time limit
  // Without a newline, find gives npos and substr keeps the whole text. When the first line is
  // empty nothing is added, even if later lines hold text.
  std::string_view first = errors.substr(0, errors.find('\n'));
  if (first.empty()) return line;
  return line + ": " + Told(first, true);
}

base::Result<std::string> nativeString(std::optional<std::string> text) {
  if (!text) return CodeError("native-unavailable");
  return std::move(*text);
}

// Null probes and a null clock are replaced here, so the other methods use both without checking;
// log_ may stay unset and is tested before each call.
NativeHost::NativeHost(NativeHostOptions options)
    : tools_(std::move(options.tools)),
      probes_(options.probes ? std::move(options.probes) : std::make_shared<MachineProbes>()),
      clock_(options.clock ? std::move(options.clock) : base::DefaultClock()),
      log_(std::move(options.log)),
      inhibitor_(std::move(options.system_bus)) {}

// `out` decides more than where the output goes: without it the run counts as a change and gets
// the mutation environment.
base::Error NativeHost::RunTool(const std::shared_ptr<base::Context>& ctx,
                                const std::vector<std::string>& args, std::string* out) const {
  sysproc::Capture output;
  sysproc::Capture errors(kToolErrorsKept);
  sysproc::Command cmd = sysproc::CommandContext(ctx, tools_.pmset, args);
  if (out) {
    cmd.stdout_sink = &output;
  } else {
    cmd.env = nativePowerMutationEnv();
  }
  cmd.stderr_sink = &errors;
  base::Error err = cmd.Run();
  if (!err.Ok() && log_) log_(PowerToolFailureLine(tools_.pmset, args, err, errors.Data()));
  // Written only on success, so a failed run's partial output never reaches a parser.
  if (err.Ok() && out) *out = output.Data();
  return err;
}

base::Result<std::string> NativeHost::BootID() { return nativeString(probes_->BootId()); }

bool NativeHost::PeerAlive(const engine::Peer& peer) {
  if (!FitsInt32(peer.PID)) return false;
  return probes_->PeerAlive(static_cast<pid_t>(peer.PID), peer.UID, peer.Start);
}

base::Result<keepawake::Power> NativeHost::Power() {
  // The probe is asked before the lock is taken and before any tool run, so a missing reading
  // costs neither.
  std::optional<keepawake::Power> reading = probes_->Power();
  if (!reading) return CodeError("native-unavailable");

  base::MutexLock lock(mu_);
  // A reading 4999 ms old is still served and one of 5000 ms is not. The lock stays held through
  // Refresh, so other callers wait for its tool runs and then find the fresh values instead of
  // starting their own.
  if (!at_ || clock_->Now().Sub(*at_) >= kPowerCacheFor) {
    if (base::Error err = Refresh(); !err.Ok()) return err;
  }
  reading->SleepDisabled = sleep_;
  reading->LowPower = low_;
  return *reading;
}

base::Error NativeHost::Refresh() {
  // One limit for both runs.
  std::shared_ptr<base::Context> ctx = base::Context::WithTimeout(kPmsetLimit);
  std::string live, custom;
  if (base::Error err = RunTool(ctx, {"-g", "live"}, &live); !err.Ok()) return err;
  base::Result<bool> disabled = ParseSleepDisabled(live);
  if (!disabled.Ok()) {
    if (log_)
      log_("the power tool's reading " + tools_.pmset +
           " -g live is unusable: " + Told(disabled.Error().Message(), false));
    return disabled.Error();
  }
  if (base::Error err = RunTool(ctx, {"-g", "custom"}, &custom); !err.Ok()) return err;
  // The cache is written only after both runs and the parse succeeded, so the two settings always
  // come from the same refresh. The time is taken last, so their age counts from the end of the
  // reading.
  sleep_ = *disabled;
  low_ = BatteryLowPower(custom);
  at_ = clock_->Now();
  return {};
}

base::Result<std::vector<Process>> NativeHost::Processes() {
  std::optional<std::vector<Process>> rows = probes_->Processes();
  if (!rows) return CodeError("native-unavailable");
  return std::move(*rows);
}

base::Error NativeHost::SetLowPower(bool on) { return Set({"-b", "lowpowermode", on ? "1" : "0"}); }

base::Error NativeHost::SetSleep(bool disabled) {
  return Set({"-a", "disablesleep", disabled ? "1" : "0"});
}

base::Error NativeHost::Set(const std::vector<std::string>& args) {
  // Checked first, so a process without root neither starts the tool nor drops the cache.
  if (::geteuid() != 0) return CodeError("privileged-helper-required");
  base::Error err = RunTool(base::Context::WithTimeout(kPmsetLimit), args, nullptr);
  // Dropped even when the run failed, because a tool killed at its limit may already have made the
  // change. Doing it after the run also discards a reading that another thread cached meanwhile.
  InvalidatePower();
  return err;
}

base::Error NativeHost::Signal(const Process& process, bool stop) {
  const base::Error unverified = CodeError("process-signal-unverified");
  // A value that does not fit could name another process; no executable
  // path holds a NUL.
  if (!FitsInt32(process.PID) || !FitsInt32(process.Parent) ||
      process.Executable.find('\0') != std::string::npos)
    return unverified;
  switch (probes_->Signal(static_cast<pid_t>(process.PID),
                          static_cast<std::int32_t>(process.Parent), process.UID, process.Start,
                          process.Executable, stop)) {
    case SignalOutcome::kDone: return {};
    // Only a confirmed state lets the engine go on: a stop or resume that was
    // refused, found the process already stopped, was not sent, lost the
    // process or saw no change leaves the step unconfirmed alike.
    case SignalOutcome::kRefused:
    case SignalOutcome::kAlreadyStopped:
    case SignalOutcome::kNotSent:
    case SignalOutcome::kGone:
    case SignalOutcome::kNoChange: return unverified;
  }
  return unverified;  // no other value is ever returned
}

void NativeHost::InvalidatePower() {
  base::MutexLock lock(mu_);
  // Clearing the time is enough: sleep_ and low_ keep their old values, but Power() does not use
  // them until Refresh has set all three.
  at_.reset();
}

base::Result<bool> NativeHost::DockerIdle(const engine::Peer& peer) {
  // Routes the group lookup through probes_, so a host built over other probes uses theirs here
  // too.
  const auto peer_gid = [this](pid_t pid, uid_t uid, std::uint64_t start) {
    return probes_->PeerGid(pid, uid, start);
  };
  return keepawake::host::DockerIdle({tools_.docker, tools_.empty_dir, peer_gid}, peer);
}

void NativeHost::Inhibit(const engine::Peer& owner, std::int64_t deadline) {
  // The owner is looked up at the time of the call, so a process already gone still gets an
  // inhibitor, with its pid in place of a program name.
  const std::string why = InhibitWhy(UserName(owner.UID), ProgramOf(owner), deadline);
  if (base::Error err = inhibitor_.Take(why); !err.Ok() && log_)
    log_("logind gave no inhibitor for the lease of uid " + std::to_string(owner.UID) +
         " (the lease goes on without it): " + Told(err.Message(), false));
}

void NativeHost::Uninhibit() { inhibitor_.Release(); }

std::string UserName(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no size, and the buffer then gets 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are checked. The
  // name points into buf and is copied into the returned string before buf goes away.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return "user " + std::to_string(uid);
}

std::string ProgramOf(const engine::Peer& owner) {
  const std::string unknown = "process " + std::to_string(owner.PID);
  if (!FitsInt32(owner.PID)) return unknown;
  // Matching user and start time as well as pid keeps a reused pid from lending its program's name
  // to the lease.
  auto proc = keepawake::OpenMatching(static_cast<pid_t>(owner.PID), -1, owner.UID, owner.Start);
  if (!proc) return unknown;
  if (base::Result<std::string> exe = proc->dir.ExePath(); exe.Ok()) {
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name.
    std::string name = exe->substr(exe->rfind('/') + 1);
    // A program replaced while it runs reads as "<path> (deleted)".
    if (const std::string gone = " (deleted)"; name.ends_with(gone))
      name.resize(name.size() - gone.size());
    if (!name.empty()) return name;
  }
  // Reached when the path cannot be read, or when nothing is left of the name after the suffix is
  // removed.
  return proc->status.comm.empty() ? unknown : proc->status.comm;
}

}  // namespace keepawake::host
