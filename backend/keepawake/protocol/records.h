// The wire records that the daemon, the bridge and guardctl exchange, and
// the vocabulary of phases, reasons and codes. Their JSON form is
// records_json.h.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keepawake {

// The phase of a status. kNone ("") is a status that no engine filled in.
enum class Phase {
  kNone,
  kOff,
  kStarting,
  kRunning,
  kEnding,
  kRecoveryNeeded,
  kError,
  kUnsupported,
  // The bridge's own, before any daemon answers.
  kNeedsRegistration,
  kNeedsApproval,
};

// The reason of a status: why a lease ended or needs recovery. kNone is "".
enum class Reason {
  kNone,
  kUserEnded,
  kClientExited,
  kBootChanged,
  kDeadline,
  kExternalChange,
  kThermalCritical,
  kBatteryFloor,
  kBatteryUnreadable,
  kManualHandoff,
  kUserRecovery,
  kHandoffCanceled,
  kHelperRestarted,
  kStartUnverified,
  kJournalFailed,
  kJournalDurabilityUnverified,
  kBootUnverified,
  kPowerUnverified,
  kLowPowerUnverified,
  kAppRecoveryNeeded,
  kManualRecoveryRequired,
  kRecoveryFailed,
  kAnotherOwner,
  kDaemonUnavailable,
  kDaemonStopped,  // the daemon itself was stopped (SIGTERM, SIGINT) and ended the lease
  // The reasons of default replies, the daemon's and the bridge's.
  kInvalidRequest,
  kShortOfResources,
  kSignedAppRequired,
  kMacos13Required,
  kHelperNotPackaged,
  kHelperRegistrationRequired,
  kSystemApprovalRequired,
  kOperationInFlight,
  kOperationUnverified,
  kHelperDisconnected,
};

// The wire text of a phase or reason (one table each, in types.cpp).
std::string_view Text(Phase phase);
std::string_view Text(Reason reason);
// The value whose wire text is exactly `text`; false for a text outside the
// vocabulary (then `out` is unchanged).
bool FromText(std::string_view text, Phase& out);
bool FromText(std::string_view text, Reason& out);
// Test output prints the wire text.
std::ostream& operator<<(std::ostream& os, Phase phase);
std::ostream& operator<<(std::ostream& os, Reason reason);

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
  keepawake::Phase Phase = keepawake::Phase::kNone;
  keepawake::Reason Reason = keepawake::Reason::kNone;
  std::string SessionID;
  std::int64_t Deadline = 0;
  std::int64_t Remaining = 0;
  bool SleepManaged = false;
  std::optional<keepawake::Power> Power;  // the daemon's reading; default replies carry none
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

// The limits of a lease's configuration.
inline constexpr std::int64_t kMinLeaseSeconds = 60;
inline constexpr std::int64_t kMaxLeaseSeconds = 604800;
inline constexpr std::size_t kMaxApps = 32;
// The largest request text that is sent or dispatched.
inline constexpr std::size_t kMaxRequestBytes = 65536;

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

}  // namespace keepawake
