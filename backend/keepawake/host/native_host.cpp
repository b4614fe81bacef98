#include "keepawake/host/native_host.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/engine/types_json.h"
#include "keepawake/host/native_environment.h"
#include "keepawake/host/power.h"
#include "keepawake/host/probes.h"
#include "keepawake/host/process_table.h"
#include "keepawake/protocol/process_identity.h"
#include "keepawake/protocol/settings.h"
#include "platform/apps/app_identity.h"
#include "sysproc/sysproc.h"

namespace keepawake {

namespace {

constexpr auto kPmsetLimit = std::chrono::seconds(5);
constexpr auto kPowerCacheFor = std::chrono::seconds(5);

bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// One "-g" read within the shared limit, its standard output captured.
base::Result<std::string> ReadSetting(const std::shared_ptr<base::Context>& ctx,
                                      const std::string& pmset, const char* which) {
  sysproc::Capture out;
  sysproc::Command cmd = sysproc::CommandContext(ctx, pmset, {"-g", which});
  cmd.stdout_sink = &out;
  if (base::Error err = cmd.Run(); !err.ok()) return err;
  return out.data();
}

}  // namespace

NativeFunctions DefaultNativeFunctions() {
  NativeFunctions f;
  f.power_json = native::quorGuardPowerJSON;
  f.processes_json = native::quorGuardProcessesJSON;
  f.processes = []() -> std::optional<std::vector<Process>> {
    try {
      return native::ReadProcessTable({apps::SystemAppDirs(), kMaxProcessTable});
    } catch (const std::exception&) {
      return std::nullopt;  // out of memory: as the exported probe answers
    }
  };
  f.boot_id = native::quorGuardBootID;
  f.peer_alive = quorGuardPeerAlive;
  f.peer_gid = quorGuardPeerGID;
  f.signal = native::quorGuardSignal;
  return f;
}

HostTools DefaultHostTools() {
  return {std::string(settings::Pmset()), std::string(settings::Docker()),
          std::string(settings::ContainerDir())};
}

base::Result<std::string> nativeString(std::optional<std::string> text) {
  if (!text) return CodeError("native-unavailable");
  return std::move(*text);
}

NativeHost::NativeHost(NativeHostOptions options)
    : tools_(std::move(options.tools)),
      native_(options.native),
      clock_(options.clock ? std::move(options.clock) : base::DefaultClock()) {}

base::Result<std::string> NativeHost::BootID() {
  return nativeString(native_.boot_id ? native_.boot_id() : std::nullopt);
}

bool NativeHost::PeerAlive(const Peer& peer) {
  if (!native_.peer_alive || !FitsInt32(peer.PID)) return false;
  return native_.peer_alive(static_cast<std::int32_t>(peer.PID), peer.UID, peer.Start) == 1;
}

base::Result<keepawake::Power> NativeHost::Power() {
  base::Result<std::string> text =
      nativeString(native_.power_json ? native_.power_json() : std::nullopt);
  if (!text.ok()) return text.error();
  base::Result<keepawake::Power> reading = ParseJson<keepawake::Power>(*text);
  if (!reading.ok()) return reading.error();

  base::MutexLock lock(mu_);
  if (!at_ || clock_->Now().Sub(*at_) >= kPowerCacheFor) {
    if (base::Error err = refresh(); !err.ok()) return err;
  }
  reading->SleepDisabled = sleep_;
  reading->LowPower = low_;
  return reading;
}

base::Error NativeHost::refresh() {
  // One limit for both runs.
  std::shared_ptr<base::Context> ctx = base::Context::WithTimeout(kPmsetLimit);
  base::Result<std::string> live = ReadSetting(ctx, tools_.pmset, "live");
  if (!live.ok()) return live.error();
  base::Result<bool> disabled = ParseSleepDisabled(*live);
  if (!disabled.ok()) return disabled.error();
  base::Result<std::string> custom = ReadSetting(ctx, tools_.pmset, "custom");
  if (!custom.ok()) return custom.error();
  sleep_ = *disabled;
  low_ = BatteryLowPower(*custom);
  at_ = clock_->Now();
  return {};
}

base::Result<std::vector<Process>> NativeHost::Processes() {
  if (native_.processes) {
    std::optional<std::vector<Process>> rows = native_.processes();
    if (!rows) return CodeError("native-unavailable");
    return std::move(*rows);
  }
  base::Result<std::string> text =
      nativeString(native_.processes_json ? native_.processes_json() : std::nullopt);
  if (!text.ok()) return text.error();
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("decode processes: json: malformed text");
  std::vector<Process> rows;
  if (doc.is_null()) return rows;
  if (!doc.is_array()) return base::Error::New("decode processes: json: value is not an array");
  rows.reserve(doc.size());
  for (const auto& item : doc) {
    base::Result<Process> row = FromJson<Process>(item);
    if (!row.ok()) return base::Wrap("decode processes: ", row.error());
    rows.push_back(std::move(row).value());
  }
  return rows;
}

base::Error NativeHost::SetLowPower(bool on) { return set({"-b", "lowpowermode", on ? "1" : "0"}); }

base::Error NativeHost::SetSleep(bool disabled) {
  return set({"-a", "disablesleep", disabled ? "1" : "0"});
}

base::Error NativeHost::set(std::vector<std::string> args) {
  if (::geteuid() != 0) return CodeError("privileged-helper-required");
  sysproc::Command cmd = sysproc::CommandContext(base::Context::WithTimeout(kPmsetLimit),
                                                 tools_.pmset, std::move(args));
  cmd.env = nativePowerMutationEnv();
  base::Error err = cmd.Run();
  InvalidatePower();
  return err;
}

base::Error NativeHost::Signal(const Process& process, bool stop) {
  const base::Error unverified = CodeError("process-signal-unverified");
  // A value that does not fit could name another process; no executable
  // path holds a NUL.
  if (!native_.signal || !FitsInt32(process.PID) || !FitsInt32(process.Parent) ||
      process.Executable.find('\0') != std::string::npos)
    return unverified;
  std::int32_t rc = native_.signal(static_cast<std::int32_t>(process.PID),
                                   static_cast<std::int32_t>(process.Parent), process.UID,
                                   process.Start, process.Executable, stop);
  return rc == 0 ? base::Error{} : unverified;
}

void NativeHost::InvalidatePower() {
  base::MutexLock lock(mu_);
  at_.reset();
}

base::Result<bool> NativeHost::DockerIdle(const Peer& peer) {
  return keepawake::DockerIdle({tools_.docker, tools_.empty_dir, native_.peer_gid}, peer);
}

}  // namespace keepawake
