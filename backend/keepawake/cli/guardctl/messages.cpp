// What the daemon's and the bridge's codes mean, for people.
#include <map>
#include <string>

#include "keepawake/cli/guardctl/cli.h"

namespace guardctl {

namespace {

const std::map<std::string, std::string, std::less<>>& Texts() {
  static const std::map<std::string, std::string, std::less<>> texts = {
      // The bridge and the connection.
      {"invalid-request", "the request was not understood"},
      {"unsupported-operation", "the daemon does not know this operation"},
      {"daemon-unavailable", "the daemon is running without its engine"},
      {"invalid-reply", "the reply could not be read"},
      {"signed-app-required", "guardctl is not signed as the application the daemon serves"},
      {"macos-13-required", "this system is too old for the daemon"},
      {"helper-not-packaged", "the guard daemon is not running (its service is not published)"},
      {"helper-registration-required", "the guard daemon is not registered yet"},
      {"helper-registration-failed", "registering the guard daemon failed"},
      {"system-approval-required", "the guard daemon waits for the administrator's approval"},
      {"operation-in-flight", "another change is still under way; try again shortly"},
      {"operation-unverified", "the daemon did not answer in time; the outcome is unknown"},
      {"helper-unavailable", "the daemon could not be reached"},
      {"helper-disconnected", "the connection to the daemon was lost"},
      {"invalid-code-requirement", "the daemon's signature requirement could not be applied"},
      {"invalid-hotspot-credential",
       "the hotspot credential is invalid (name of 1 to 32 bytes, password of 8 to 63 bytes)"},
      {"keychain-operation-unverified", "saving the password did not finish in time"},
      {"keychain-save-failed", "the password could not be saved in the key store"},
      // Configuration.
      {"invalid-duration", "the duration must be from 60 seconds to 7 days"},
      {"invalid-battery-floors",
       "the battery floors must satisfy 1 <= end floor < low-power floor <= 99"},
      {"invalid-hotspot", "the hotspot name is invalid"},
      {"too-many-apps", "at most 32 applications can be paused"},
      {"invalid-app", "an application identifier is invalid or repeated"},
      // Ownership.
      {"untrusted-owner", "this daemon build does not start leases for this client"},
      {"stale-owner",
       "the lease belongs to another process or session (only the guardctl that holds it can "
       "extend or end it)"},
      {"another-owner", "another live process holds the lease"},
      // Starting and extending.
      {"lease-already-exists", "a lease is already in force"},
      {"permanent-mode-on", "sleep is already disabled permanently on this machine"},
      {"thermal-critical", "the machine is critically hot"},
      {"battery-unreadable", "the battery charge cannot be read"},
      {"battery-floor", "the battery is below the end floor"},
      {"boot-unverified", "the boot session cannot be verified"},
      {"client-exited", "the owning process is gone"},
      {"sleep-readback-mismatch", "the sleep setting did not read back as set"},
      {"invalid-extension", "the extension must be from 60 seconds to 7 days ahead"},
      {"lease-expired", "the lease has expired"},
      // Handoff, teardown, low power, applications.
      {"handoff-not-prepared", "no handoff is prepared"},
      {"permanent-handoff-unverified", "the handoff of the sleep setting could not be verified"},
      {"sleep-ownership-unverified", "the daemon cannot prove it disabled sleep"},
      {"sleep-restore-unverified", "re-enabling sleep could not be verified"},
      {"low-power-unreadable", "low-power mode cannot be read"},
      {"low-power-ownership-unverified", "the daemon cannot prove it switched low-power mode"},
      {"low-power-readback-mismatch", "low-power mode did not read back as set"},
      {"lid-state-unavailable", "the lid state cannot be read"},
      {"lid-state-changed", "the lid changed while applications were paused or resumed"},
      {"too-many-processes", "too many processes to pause safely"},
      {"pause-unverified", "pausing an application could not be verified"},
      {"process-tree-changed", "an application's processes changed while pausing"},
      {"journal-failed", "the daemon could not write its journal"},
      {"journal-durability-unverified", "the daemon's journal write may not be durable"},
      // Reasons a lease ended or is stuck.
      {"user-ended", "ended by its owner"},
      {"deadline", "its time is up"},
      {"external-change", "someone else re-enabled sleep"},
      {"boot-changed", "the machine restarted"},
      {"manual-handoff", "handed off to a successor"},
      {"user-recovery", "recovered by its user"},
      {"handoff-canceled", "an aborted handoff left no owner"},
      {"helper-restarted", "the daemon restarted with a lease in its journal"},
      {"start-unverified", "disabling sleep could not be confirmed"},
      {"power-unverified", "the power state could not be read"},
      {"low-power-unverified", "switching low-power mode could not be confirmed"},
      {"app-recovery-needed", "pausing or resuming applications failed"},
      {"manual-recovery-required", "the daemon needs an explicit recover (guardctl recover)"},
      {"recovery-failed", "undoing the lease's changes failed"},
  };
  return texts;
}

}  // namespace

std::string Explain(std::string_view code) {
  if (code.rfind("resume: ", 0) == 0)
    return "resuming an application failed (" + std::string(code.substr(8)) + ")";
  auto it = Texts().find(code);
  if (it == Texts().end()) return std::string(code);
  return it->second + " (" + std::string(code) + ")";
}

}  // namespace guardctl
