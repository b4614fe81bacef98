/*
 * Turns the daemon's replies into text for people and into exit statuses. Call fetches a reply as
 * JSON, Failed judges it, Problems explains its codes, and Report joins the last two and does the
 * printing. DescribeStatus and LiveLine work from an already decoded Snapshot and share the
 * hotspot and low-power wording; they return strings and print nothing. Codes without a wording in
 * the tables here are shown as they came, so a new one still reaches the user.
 */
#include "keepawake/cli/guardctl/cli.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/clock.h"
#include "keepawake/client/call.h"
#include "keepawake/client/json.h"

namespace keepawake::guardctl {

namespace {

// guardctl's own hold answers (why, holds, joined) are read by key.
using client::Member;

std::string TextOf(const Json& obj, const char* key) {
  return client::StringField(obj, key).value_or("");
}

// A missing key, a string or a fraction such as 3.5 gives 0, which the hold rows read as "no end
// time" when the key is until.
std::int64_t Number(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// Only a JSON true counts; 1 or "true" gives false.
bool Flag(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

// Percent, lid and low-power mode are left out when the daemon did not report them. A battery at
// 80%, not charging, with thermal 0 and the lid open gives "battery 80%, not charging, thermal
// nominal, lid open".
std::string PowerWords(const keepawake::Power& power) {
  std::string out = power.Battery ? "battery" : "no battery";
  if (power.Percent) out += " " + std::to_string(*power.Percent) + "%";
  out += power.Charging ? ", on external power" : ", not charging";
  static constexpr const char* kThermal[] = {"nominal", "fair", "serious", "critical"};
  const std::int64_t thermal = power.Thermal;
  // The range test keeps a level outside 0 to 3 from indexing past the four words.
  out += std::string(", thermal ") + (thermal >= 0 && thermal <= 3 ? kThermal[thermal] : "unknown");
  if (power.LidClosed) out += *power.LidClosed ? ", lid closed" : ", lid open";
  if (power.LowPower.value_or(false)) out += ", low-power mode on";
  return out;
}

// A lease that needs recovery counts as active, so its power reading is still shown, although
// DescribeStatus prints no remaining time for it.
bool Active(Phase phase) {
  return phase == Phase::kRunning || phase == Phase::kStarting || phase == Phase::kEnding ||
         phase == Phase::kRecoveryNeeded;
}

bool LowPowerOn(const Snapshot& status) {
  return status.Power && status.Power->LowPower.value_or(false);
}

// A lease that is not this process's is in force: another user's (the daemon
// tells them only that), or another process's of the same user (with its
// session and deadline).
bool OthersLease(const Snapshot& status) {
  // Ownership is settled first, because this process's own lease has a session ID too and would
  // pass the test below.
  if (status.Owned) return false;
  return status.Reason == Reason::kAnotherOwner || !status.SessionID.empty();
}

// What holds sleep off. The power reading is the daemon's, taken while it
// watches a lease, whoever's it is.
std::string Sleep(const Snapshot& status) {
  const bool managed = status.SleepManaged;
  const bool disabled = status.Power && status.Power->SleepDisabled;
  // Another lease is named only when sleep is really held off; otherwise the general wordings
  // below apply. A deadline of 0 leaves out the "until" part.
  if (OthersLease(status) && (managed || disabled)) {
    std::string out = "held off by another lease";
    if (const std::int64_t deadline = status.Deadline; deadline > 0)
      out += " until " + base::LocalMinute(deadline);
    return out;
  }
  if (managed) return "disabled by guard";
  return disabled ? "disabled, but not by guard" : "not managed by guard";
}

// What a lease does with one configured application, for people.
std::string AppWords(const keepawake::AppRow& row) {
  static const std::map<std::string, std::string, std::less<>> kRows = {
      {"not-running", "not running, nothing to pause"},
      {"eligible", "will be paused while the lid is closed"},
      {"protected", "left alone: protected, already stopped or unknown"},
      {"container-status-unverified", "left alone: the container check could not finish"},
      {"containers-running", "left alone: containers are running"},
      {"paused", "paused"},
      {"recovery-needed", "still recorded as stopped; guardctl recover continues it"},
      {"resumed", "continued"},
      {"too-many-processes", "left alone: too many processes"},
  };
  auto it = kRows.find(row.Reason);
  std::string out = row.Bundle;
  // The name is added only when it tells more than the bundle, so equal values are not printed
  // twice.
  if (!row.Name.empty() && row.Name != out) out += " " + row.Name;
  return out + ", " + (it == kRows.end() ? row.Reason : it->second);
}

}  // namespace

std::string Hotspot(const std::string& network, bool joined) {
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"configured", "asked for"},
      {"checking-network", "checking the network"},
      {"offline", "offline, joining soon"},
      {"joining-hotspot", "joining"},
      {"hotspot-associated", "joined, waiting for the network"},
      {"location-required", "not joined: location access is needed"},
      {"hotspot-password-missing",
       "not joined: no password saved; run guardctl save-secret with its name"},
      {"hotspot-password-unreadable", "not joined: its saved password cannot be read"},
      {"wifi-unavailable", "not joined: no Wi-Fi device or no network manager"},
      {"hotspot-not-found", "not joined: not found nearby, trying again"},
      {"hotspot-join-failed", "not joined: joining failed, trying again"},
      {"network-changed", "given up: the computer moved to another network"},
      {"association-finishing", "stopping"},
      {"scan-finishing", "stopping"},
      {"cancelled", "stopping"},
  };
  if (network.empty() || network == "not-enabled") return "";
  // Online through any network: only a join of this lease makes it the hotspot's.
  if (network == "online") return joined ? "joined, online" : "not needed, online without it";
  // "online" is handled above because its wording depends on joined; the other states have one
  // wording each.
  auto it = kWords.find(network);
  return it == kWords.end() ? network : it->second;
}

Json Call(const Json& request) {
  // Through the bridge's C++ entry: the request and the reply stay objects.
  try {
    return client::ClientCall(client::ProcessBridge(), request);
  } catch (const std::exception&) {
    // The substitute has the shape of a normal reply, so Failed sees a non-empty error and callers
    // need no exception handling of their own.
    return Json{{"error", "invalid-reply"}, {"status", Json::object()}};
  }
}

bool Failed(const Json& reply) {
  const Reply r = client::ReplyOf(reply);
  if (!r.Error.empty()) return true;
  // A reply without an error can still come from a daemon that cannot serve, and then only the
  // phase shows it.
  const Phase phase = r.Status.Phase;
  return phase == Phase::kUnsupported || phase == Phase::kNeedsRegistration ||
         phase == Phase::kNeedsApproval;
}

std::string Problems(const Json& reply) {
  std::string out;
  const Reply r = client::ReplyOf(reply);
  std::string error = r.Error;
  // A reply that failed by its phase alone has no error text, so the status reason is explained in
  // its place.
  if (error.empty()) error = Text(r.Status.Reason);
  // Several codes come separated by line feeds; two codes may say the same.
  std::size_t pos = 0;
  // For "a\n\nb", of size 4, pos goes 0, 2, 3, 5: "a" is explained, the empty piece at 2 is
  // skipped, "b" ends at the size, and 5 ends the loop.
  while (pos <= error.size()) {
    std::size_t nl = error.find('\n', pos);
    if (nl == std::string::npos) nl = error.size();
    if (nl > pos) {
      const std::string line =
          "guardctl: " + Explain(std::string_view(error).substr(pos, nl - pos)) + "\n";
      // The search covers the whole line with its prefix and line feed, so a sentence that merely
      // begins a longer one is not taken for a repeat.
      if (out.find(line) == std::string::npos) out += line;
    }
    pos = nl + 1;
  }
  // Reached when there was no code to explain, so that a failure is never silent.
  if (out.empty()) out = "guardctl: the daemon cannot be used now\n";
  return out;
}

std::string DescribeStatus(const Snapshot& status, const Json& hold) {
  std::string out;
  const Phase phase = status.Phase;
  out += "phase:     " + std::string(Text(phase)) + "\n";
  if (status.Reason != Reason::kNone) out += "reason:    " + Explain(Text(status.Reason)) + "\n";
  if (!status.SessionID.empty())
    out += "session:   " + status.SessionID + (status.Owned ? ", yours" : "") + "\n";
  if (!TextOf(hold, "why").empty()) out += "for:       " + TextOf(hold, "why") + "\n";
  // Holds that share the lease: the serving one first.
  const Json& holds = Member(hold, "holds");
  // A single hold is not listed, since the session and "for" lines above already describe it. With
  // the default empty object, holds is no array and the block is skipped.
  if (holds.is_array() && holds.size() > 1) {
    for (const Json& row : holds) {
      std::string text = "pid " + std::to_string(Number(row, "pid"));
      if (!TextOf(row, "command").empty()) text += ", " + TextOf(row, "command");
      const std::int64_t until = Number(row, "until");
      text += until > 0 ? ", until " + base::LocalMinute(until) : ", while it runs";
      if (!TextOf(row, "why").empty()) text += ", for " + TextOf(row, "why");
      out += "hold:      " + text + "\n";
    }
  }
  if (phase == Phase::kRunning || phase == Phase::kStarting || phase == Phase::kEnding)
    out += "remaining: " + FormatDuration(status.Remaining) + "\n";
  out += "sleep:     " + Sleep(status) + "\n";
  // The reading is the daemon's last one: only current while a lease is watched.
  if (!Active(phase) && !OthersLease(status))
    out += "power:     not watched while no lease runs\n";
  else if (status.Power)
    out += "power:     " + PowerWords(*status.Power) + "\n";
  // Tied to an active phase because LowPowerOn reads the same power record, which may be stale
  // once no lease runs.
  if (Active(phase) && LowPowerOn(status)) out += "low power: on\n";
  const std::string hotspot = Hotspot(status.Network, Flag(hold, "joined"));
  if (!hotspot.empty()) out += "hotspot:   " + hotspot + "\n";
  for (const keepawake::AppRow& row : status.Apps) out += "pause:     " + AppWords(row) + "\n";
  return out;
}

// The line has no line feed at its end, so the caller decides how to end or redraw it. Time left
// and low-power mode appear only while running.
std::string LiveLine(const Snapshot& status, bool joined) {
  const Phase phase = status.Phase;
  std::string line = "guardctl: " + std::string(Text(phase));
  if (phase == Phase::kRunning) line += ", " + FormatDuration(status.Remaining) + " left";
  if (status.Reason != Reason::kNone) line += ", " + Explain(Text(status.Reason));
  if (phase == Phase::kRunning && LowPowerOn(status)) line += ", low-power mode on";
  const std::string hotspot = Hotspot(status.Network, joined);
  if (!hotspot.empty()) line += ", hotspot " + hotspot;
  return line;
}

int Report(const Line& line, const Json& reply, const std::string& success_text) {
  // The JSON goes to stdout even for a failed reply, while the explanation goes to stderr, so a
  // script reading stdout gets just the one JSON line.
  if (line.json) std::printf("%s\n", reply.dump().c_str());
  if (Failed(reply)) {
    std::fputs(Problems(reply).c_str(), stderr);
    return kExitFailed;
  }
  if (!line.json && !success_text.empty()) std::fputs(success_text.c_str(), stdout);
  return kExitOk;
}

}  // namespace keepawake::guardctl
