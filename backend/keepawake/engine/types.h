// The records shared by the request path, the engine, the journal and the
// host adapter, and the vocabulary of phases, reasons and codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keepawake {

// The configuration of one lease.
struct Config {
  std::int64_t Seconds = 0;
  std::int64_t LowPowerFloor = 0;
  std::int64_t EndFloor = 0;
  std::optional<std::vector<std::string>> Apps;  // absent is written as null
  bool Hotspot = false;
  std::string SSID;

  // The first failing check as its code, or no error.
  base::Error Validate() const;
  // The configured apps; empty when absent.
  const std::vector<std::string>& AppList() const;

  bool operator==(const Config&) const = default;
};

// Identity of one client process. The same peer only when all four agree.
struct Peer {
  std::uint32_t UID = 0;
  std::int64_t PID = 0;
  std::uint64_t Start = 0;  // microseconds since the epoch
  bool Pre = false;

  bool operator==(const Peer&) const = default;
};

// One row of the process table; in a lease's Frozen list, Stopped means the
// engine confirmed that it stopped the process.
struct Process {
  std::int64_t PID = 0;
  std::int64_t Parent = 0;
  std::uint32_t UID = 0;
  std::uint64_t Start = 0;
  std::string Bundle;
  std::string Name;
  std::string Executable;
  bool Protected = false;
  bool Stopped = false;
  std::vector<std::string> PauseApps;

  bool operator==(const Process&) const = default;
};

// One reading of the machine's power state.
struct Power {
  bool SleepDisabled = false;
  std::optional<bool> LowPower;
  std::optional<std::int64_t> Percent;
  bool Battery = false;
  bool Charging = false;
  std::int64_t Thermal = 0;
  std::optional<bool> LidClosed;

  // On internal battery without external power.
  bool OnBattery() const { return Battery && !Charging; }

  bool operator==(const Power&) const = default;
};

// Status of one configured application.
struct AppRow {
  std::string Bundle;
  std::string Name;
  std::string Reason;
  bool Paused = false;

  bool operator==(const AppRow&) const = default;
};

// The status record.
struct Snapshot {
  bool Supported = false;
  bool Owned = false;
  std::uint64_t Revision = 0;
  std::string Phase;
  std::string Reason;
  std::string SessionID;
  std::int64_t Deadline = 0;
  std::int64_t Remaining = 0;
  bool SleepManaged = false;
  keepawake::Power Power;
  std::vector<AppRow> Apps;
  std::string Network;

  bool operator==(const Snapshot&) const = default;
};

// The answer to every request and the body of every status push.
struct Reply {
  keepawake::Snapshot Status;
  std::string Error;

  bool operator==(const Reply&) const = default;
};

// A client's request.
struct Request {
  std::string Method;
  std::string SessionID;
  std::int64_t Seconds = 0;
  bool Enabled = false;
  keepawake::Config Config;
  std::string Scope;
  std::string SSID;
  std::string Password;

  bool operator==(const Request&) const = default;
};

// The one claim the engine holds; journalled before every machine change.
struct Lease {
  std::string ID;
  keepawake::Peer Peer;
  std::string Boot;
  std::int64_t Deadline = 0;
  std::int64_t Started = 0;
  keepawake::Config Config;
  bool SleepClaim = false;
  bool SleepPending = false;
  bool HandoffPending = false;
  keepawake::Peer HandoffPeer;
  bool LowPowerClaim = false;
  bool LowPowerPending = false;
  std::vector<Process> Frozen;
  std::string Reason;

  bool operator==(const Lease&) const = default;
};

// Limits shared by the engine and the journal.
inline constexpr std::int64_t kMinLeaseSeconds = 60;
inline constexpr std::int64_t kMaxLeaseSeconds = 604800;
inline constexpr std::size_t kMaxFrozen = 256;
inline constexpr std::size_t kMaxApps = 32;

namespace phase {
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kEnding = "ending";
inline constexpr std::string_view kRecoveryNeeded = "recovery-needed";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kUnsupported = "unsupported";
}  // namespace phase

// The reason of a status.
namespace reason {
inline constexpr std::string_view kUserEnded = "user-ended";
inline constexpr std::string_view kClientExited = "client-exited";
inline constexpr std::string_view kBootChanged = "boot-changed";
inline constexpr std::string_view kDeadline = "deadline";
inline constexpr std::string_view kExternalChange = "external-change";
inline constexpr std::string_view kThermalCritical = "thermal-critical";
inline constexpr std::string_view kBatteryFloor = "battery-floor";
inline constexpr std::string_view kBatteryUnreadable = "battery-unreadable";
inline constexpr std::string_view kManualHandoff = "manual-handoff";
inline constexpr std::string_view kUserRecovery = "user-recovery";
inline constexpr std::string_view kHandoffCanceled = "handoff-canceled";
inline constexpr std::string_view kHelperRestarted = "helper-restarted";
inline constexpr std::string_view kStartUnverified = "start-unverified";
inline constexpr std::string_view kJournalFailed = "journal-failed";
inline constexpr std::string_view kJournalDurabilityUnverified = "journal-durability-unverified";
inline constexpr std::string_view kBootUnverified = "boot-unverified";
inline constexpr std::string_view kPowerUnverified = "power-unverified";
inline constexpr std::string_view kLowPowerUnverified = "low-power-unverified";
inline constexpr std::string_view kAppRecoveryNeeded = "app-recovery-needed";
inline constexpr std::string_view kManualRecoveryRequired = "manual-recovery-required";
inline constexpr std::string_view kRecoveryFailed = "recovery-failed";
inline constexpr std::string_view kAnotherOwner = "another-owner";
inline constexpr std::string_view kDaemonUnavailable = "daemon-unavailable";
}  // namespace reason

// The error codes of a reply.
namespace code {
inline constexpr std::string_view kInvalidRequest = "invalid-request";
inline constexpr std::string_view kUnsupportedOperation = "unsupported-operation";
inline constexpr std::string_view kDaemonUnavailable = "daemon-unavailable";
inline constexpr std::string_view kInvalidReply = "invalid-reply";
inline constexpr std::string_view kInvalidDuration = "invalid-duration";
inline constexpr std::string_view kInvalidBatteryFloors = "invalid-battery-floors";
inline constexpr std::string_view kInvalidHotspot = "invalid-hotspot";
inline constexpr std::string_view kTooManyApps = "too-many-apps";
inline constexpr std::string_view kInvalidApp = "invalid-app";
inline constexpr std::string_view kUntrustedOwner = "untrusted-owner";
inline constexpr std::string_view kStaleOwner = "stale-owner";
inline constexpr std::string_view kAnotherOwner = "another-owner";
inline constexpr std::string_view kLeaseAlreadyExists = "lease-already-exists";
inline constexpr std::string_view kPermanentModeOn = "permanent-mode-on";
inline constexpr std::string_view kThermalCritical = "thermal-critical";
inline constexpr std::string_view kBatteryUnreadable = "battery-unreadable";
inline constexpr std::string_view kBatteryFloor = "battery-floor";
inline constexpr std::string_view kBootUnverified = "boot-unverified";
inline constexpr std::string_view kClientExited = "client-exited";
inline constexpr std::string_view kSleepReadbackMismatch = "sleep-readback-mismatch";
inline constexpr std::string_view kInvalidExtension = "invalid-extension";
inline constexpr std::string_view kLeaseExpired = "lease-expired";
inline constexpr std::string_view kHandoffNotPrepared = "handoff-not-prepared";
inline constexpr std::string_view kPermanentHandoffUnverified = "permanent-handoff-unverified";
inline constexpr std::string_view kSleepOwnershipUnverified = "sleep-ownership-unverified";
inline constexpr std::string_view kSleepRestoreUnverified = "sleep-restore-unverified";
inline constexpr std::string_view kLowPowerUnreadable = "low-power-unreadable";
inline constexpr std::string_view kLowPowerOwnershipUnverified = "low-power-ownership-unverified";
inline constexpr std::string_view kLowPowerReadbackMismatch = "low-power-readback-mismatch";
inline constexpr std::string_view kLidStateUnavailable = "lid-state-unavailable";
inline constexpr std::string_view kLidStateChanged = "lid-state-changed";
inline constexpr std::string_view kTooManyProcesses = "too-many-processes";
inline constexpr std::string_view kPauseUnverified = "pause-unverified";
inline constexpr std::string_view kProcessTreeChanged = "process-tree-changed";
inline constexpr std::string_view kContainerStatusUnverified = "container-status-unverified";
inline constexpr std::string_view kSignedRootDaemonRequired = "signed-root-daemon-required";
inline constexpr std::string_view kDaemonAlreadyRunning = "daemon-already-running";
inline constexpr std::string_view kDaemonStopped = "daemon-stopped";
}  // namespace code

// The reason of an application row.
namespace row {
inline constexpr std::string_view kNotRunning = "not-running";
inline constexpr std::string_view kEligible = "eligible";
inline constexpr std::string_view kProtected = "protected";
inline constexpr std::string_view kContainerStatusUnverified = "container-status-unverified";
inline constexpr std::string_view kContainersRunning = "containers-running";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kRecoveryNeeded = "recovery-needed";
inline constexpr std::string_view kResumed = "resumed";
inline constexpr std::string_view kTooManyProcesses = "too-many-processes";
}  // namespace row

// A new error whose text is the code.
base::Error CodeError(std::string_view code);

// "lid-state-changed", recognised by identity: the lid moved while a pause
// or resume ran, so the next tick acts again.
const base::Error& errLidStateChanged();

}  // namespace keepawake
