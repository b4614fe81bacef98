// What the daemon's, the bridge's and the hold's codes mean, for people: the
// one table. Each entry is one sentence without parentheses; the daemon not
// being there reads the same whichever way the bridge noticed it.
#include <map>
#include <string>

#include "keepawake/cli/guardctl/cli.h"

namespace keepawake::guardctl {

namespace {

// One text shared by four codes: helper-not-packaged, helper-unavailable,
// helper-registration-required and helper-registration-failed. An edit here changes what people
// read for all four, so a cause that needs different advice must get its own sentence in the
// table.
constexpr const char* kNotRunning =
    "the guard daemon is not running; ask your administrator to install and start it";

}  // namespace

// Run in main.cpp prints this when the real or the effective user id is 0, but only after help,
// version and the command-line checks, so root can still read the help. The caller adds the
// "guardctl: " prefix and the line feed; the text here must have neither. A const at namespace
// scope is private to its file unless it is first declared extern, so main.cpp can use it only
// through such a declaration in a header.
const char* const kRootRefused =
    "the guard daemon serves signed applications of ordinary users only; run guardctl as "
    "yourself, not as root";
// A finished sentence, not a code, so it has to be printed as it is. Passed to Explain, it would
// miss the table and come out with "the daemon reported" in front.
const char* const kNoHold = "no guardctl hold of yours is running; start one with guardctl hold";

// Codes are matched whole and case-sensitively, so a key must be spelt exactly as the code
// arrives; otherwise Explain falls back to showing the raw code. The map is built on the first
// call, which C++ makes thread-safe for a local static, and later calls return the same object.
const std::map<std::string, std::string, std::less<>>& Sentences() {
  // std::less<> lets find take a string_view without building a std::string first. A std::map
  // keeps one entry per key and drops a repeated one without an error, so look for a code here
  // before adding it. The order below serves the reader only, since the map sorts by key.
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      // The bridge and the connection.
      {"invalid-request", "the request was not understood"},
      {"unsupported-operation",
       "the daemon does not know this operation, it may be older than guardctl"},
      {"daemon-unavailable",
       "the guard daemon runs without its engine; ask your administrator to restart it"},
      {"invalid-reply", "the reply could not be read"},
      {"signed-app-required",
       "this copy of guardctl is not signed for the guard daemon; use the guardctl your "
       "administrator installed"},
      {"macos-13-required", "this system is too old for the guard daemon"},
      {"helper-not-packaged", kNotRunning},
      {"helper-unavailable", kNotRunning},
      {"short-of-resources",
       "the guard service is short of resources and could not serve this request; try again in "
       "a moment"},
      {"helper-short-of-resources",
       "the guard service is short of resources and turned this request away; try again in a "
       "moment"},
      {"helper-registration-required", kNotRunning},
      {"helper-registration-failed", kNotRunning},
      {"system-approval-required", "the guard daemon waits for your administrator's approval"},
      {"operation-in-flight", "another change is still under way; try again in a moment"},
      {"operation-unverified",
       "the daemon did not answer in time, so the outcome is unknown; check with guardctl status"},
      {"helper-disconnected", "the connection to the daemon was lost; check with guardctl status"},
      {"invalid-code-requirement", "the daemon's signature could not be checked"},
      {"invalid-hotspot-credential",
       "a hotspot name has 1 to 32 bytes and its password 8 to 63 bytes"},
      {"keychain-operation-unverified", "saving the password did not finish in time"},
      {"keychain-save-failed", "the password could not be saved in your key store"},
      // The hold's control socket.
      {"request-too-large", "the request to the hold was too large"},
      // Configuration.
      {"invalid-duration", "a lease lasts from 60 seconds to 7 days"},
      {"invalid-battery-floors",
       "the battery floors must satisfy 1 <= end floor < low-power floor <= 99"},
      {"invalid-hotspot",
       "the hotspot name is empty, longer than 32 bytes or has control characters"},
      {"too-many-apps", "at most 32 applications can be paused"},
      {"invalid-app", "an application identifier is invalid or repeated"},
      // Ownership.
      {"untrusted-owner", "this build of the daemon starts no leases for guardctl"},
      {"stale-owner",
       "the lease belongs to another process or session; only the hold that started it can "
       "change it"},
      {"another-owner", "another process holds the lease"},
      // Starting and extending.
      {"lease-already-exists", "a lease is already in force; see guardctl status"},
      {"permanent-mode-on", "sleep is already disabled permanently on this machine"},
      {"thermal-critical", "the machine is critically hot"},
      {"battery-unreadable", "the battery charge cannot be read"},
      {"battery-floor", "the battery is below the end floor"},
      {"boot-unverified", "the boot session cannot be verified"},
      {"client-exited", "the process that held the lease is gone"},
      {"sleep-readback-mismatch", "the sleep setting did not read back as set"},
      {"invalid-extension",
       "an extension is from 60 seconds to 7 days, and a lease never reaches more than 7 days "
       "ahead"},
      {"lease-expired", "the lease has expired"},
      // Handoff, teardown, low power, applications, the journal.
      {"handoff-not-prepared", "no handoff is prepared"},
      {"permanent-handoff-unverified", "the handoff of the sleep setting could not be verified"},
      {"sleep-ownership-unverified", "the daemon cannot prove it disabled sleep"},
      {"sleep-restore-unverified", "enabling sleep again could not be verified"},
      {"low-power-unreadable", "low-power mode cannot be read"},
      {"low-power-ownership-unverified", "the daemon cannot prove it switched low-power mode"},
      {"low-power-readback-mismatch", "low-power mode did not read back as set"},
      {"lid-state-unavailable", "the lid state cannot be read"},
      {"lid-state-changed", "the lid changed while applications were paused or resumed"},
      {"too-many-processes", "too many processes to pause safely"},
      {"pause-unverified", "pausing an application could not be verified"},
      {"process-tree-changed", "an application's processes changed while pausing"},
      {"container-status-unverified", "the container check could not tell that no container runs"},
      {"journal-failed", "the daemon could not write its journal"},
      {"journal-durability-unverified", "the daemon's journal write may not be durable"},
      // The daemon's own start-up; they end the daemon and reach no client.
      {"signed-root-daemon-required", "the daemon must be signed and run as root"},
      {"daemon-already-running", "another guard daemon is running"},
      // Reasons a lease ended or is stuck.
      {"daemon-stopped", "the guard service stopped and ended the lease; nothing is left changed"},
      {"user-ended", "ended by its owner"},
      {"deadline", "its time is up"},
      {"external-change", "someone else enabled sleep again"},
      {"boot-changed", "the machine restarted"},
      {"manual-handoff", "handed off to a successor"},
      {"user-recovery", "recovered by its user"},
      {"handoff-canceled", "an aborted handoff left no owner"},
      {"helper-restarted", "the daemon restarted with a lease in its journal"},
      {"start-unverified", "disabling sleep could not be confirmed"},
      {"power-unverified", "the power state could not be read"},
      {"low-power-unverified", "switching low-power mode could not be confirmed"},
      {"app-recovery-needed", "pausing or resuming applications failed"},
      {"manual-recovery-required", "the daemon needs an explicit recovery: run guardctl recover"},
      {"recovery-failed", "undoing the lease's changes failed"},
  };
  return kTexts;
}

// Tries the "resume: " prefix first, then the table, then falls back to the code itself, so there
// is a text for every input. For example, "deadline" gives "its time is up" and "abc" gives "the
// daemon reported abc". An empty code has no entry and takes the fallback too.
std::string Explain(std::string_view code) {
  // With position 0, rfind can match only at the very start, which makes this a prefix test. The
  // prefix is 8 characters long, so substr(8) stays in range whenever the test holds: "resume:
  // abc" ends in "failed: abc". This form cannot be a table key because its tail varies.
  if (code.rfind("resume: ", 0) == 0)
    return "resuming an application failed: " + std::string(code.substr(8));
  auto it = Sentences().find(code);
  // A code this table does not know is still shown, so the user has something to pass on.
  if (it == Sentences().end()) return "the daemon reported " + std::string(code);
  return it->second;
}

}  // namespace keepawake::guardctl
