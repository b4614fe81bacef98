#include "keepawake/cli/guardctl/cli.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/clock.h"
#include "keepawake/client/call.h"

namespace keepawake::guardctl {

namespace {

const Json& Field(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string Text(const Json& obj, const char* key) {
  const Json& v = Field(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::int64_t Number(const Json& obj, const char* key) {
  const Json& v = Field(obj, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

bool Flag(const Json& obj, const char* key) {
  const Json& v = Field(obj, key);
  return v.is_boolean() && v.get<bool>();
}

std::string Power(const Json& power) {
  if (!power.is_object()) return "unknown";
  std::string out = Flag(power, "battery") ? "battery" : "no battery";
  const Json& percent = Field(power, "percent");
  if (percent.is_number_integer()) out += " " + std::to_string(percent.get<std::int64_t>()) + "%";
  out += Flag(power, "charging") ? ", on external power" : ", not charging";
  static constexpr const char* kThermal[] = {"nominal", "fair", "serious", "critical"};
  std::int64_t thermal = Number(power, "thermal");
  out += std::string(", thermal ") + (thermal >= 0 && thermal <= 3 ? kThermal[thermal] : "unknown");
  const Json& lid = Field(power, "lidClosed");
  if (lid.is_boolean()) out += lid.get<bool>() ? ", lid closed" : ", lid open";
  if (Flag(power, "lowPower")) out += ", low-power mode on";
  return out;
}

bool Active(const std::string& phase) {
  return phase == "running" || phase == "starting" || phase == "ending" ||
         phase == "recovery-needed";
}

// A lease that is not this process's is in force: another user's (the daemon
// tells them only that), or another process's of the same user (with its
// session and deadline).
bool OthersLease(const Json& status) {
  if (Flag(status, "owned")) return false;
  return Text(status, "reason") == "another-owner" || !Text(status, "sessionId").empty();
}

// What holds sleep off. The power reading is the daemon's, taken while it
// watches a lease, whoever's it is.
std::string Sleep(const Json& status) {
  const bool managed = Flag(status, "sleepManaged");
  const bool disabled = Flag(Field(status, "power"), "sleepDisabled");
  if (OthersLease(status) && (managed || disabled)) {
    std::string out = "held off by another lease";
    if (const std::int64_t deadline = Number(status, "deadline"); deadline > 0)
      out += " until " + base::LocalMinute(deadline);
    return out;
  }
  if (managed) return "disabled by guard";
  return disabled ? "disabled, but not by guard" : "not managed by guard";
}

// What a lease does with one configured application, for people.
std::string AppRow(const Json& row) {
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
  const std::string reason = Text(row, "reason");
  auto it = kRows.find(reason);
  std::string out = Text(row, "bundle");
  const std::string name = Text(row, "name");
  if (!name.empty() && name != out) out += " " + name;
  return out + ", " + (it == kRows.end() ? reason : it->second);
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
  auto it = kWords.find(network);
  return it == kWords.end() ? network : it->second;
}

Json Call(const Json& request) {
  // Through the bridge's C++ entry: the request and the reply stay objects.
  try {
    return client::ClientCall(client::ProcessBridge(), request);
  } catch (const std::exception&) {
    return Json{{"error", "invalid-reply"}, {"status", Json::object()}};
  }
}

bool Failed(const Json& reply) {
  if (!Text(reply, "error").empty()) return true;
  const std::string phase = Text(Field(reply, "status"), "phase");
  return phase == "unsupported" || phase == "needs-registration" || phase == "needs-approval";
}

std::string Problems(const Json& reply) {
  std::string out;
  std::string error = Text(reply, "error");
  if (error.empty()) error = Text(Field(reply, "status"), "reason");
  // Several codes come separated by line feeds; two codes may say the same.
  std::size_t pos = 0;
  while (pos <= error.size()) {
    std::size_t nl = error.find('\n', pos);
    if (nl == std::string::npos) nl = error.size();
    if (nl > pos) {
      const std::string line =
          "guardctl: " + Explain(std::string_view(error).substr(pos, nl - pos)) + "\n";
      if (out.find(line) == std::string::npos) out += line;
    }
    pos = nl + 1;
  }
  if (out.empty()) out = "guardctl: the daemon cannot be used now\n";
  return out;
}

std::string DescribeStatus(const Json& status, const Json& hold) {
  std::string out;
  const std::string phase = Text(status, "phase"), reason = Text(status, "reason");
  out += "phase:     " + phase + "\n";
  if (!reason.empty()) out += "reason:    " + Explain(reason) + "\n";
  if (!Text(status, "sessionId").empty()) {
    out +=
        "session:   " + Text(status, "sessionId") + (Flag(status, "owned") ? ", yours" : "") + "\n";
  }
  if (!Text(hold, "why").empty()) out += "for:       " + Text(hold, "why") + "\n";
  // Holds that share the lease: the serving one first.
  const Json& holds = Field(hold, "holds");
  if (holds.is_array() && holds.size() > 1) {
    for (const Json& row : holds) {
      std::string text = "pid " + std::to_string(Number(row, "pid"));
      if (!Text(row, "command").empty()) text += ", " + Text(row, "command");
      const std::int64_t until = Number(row, "until");
      text += until > 0 ? ", until " + base::LocalMinute(until) : ", while it runs";
      if (!Text(row, "why").empty()) text += ", for " + Text(row, "why");
      out += "hold:      " + text + "\n";
    }
  }
  if (phase == "running" || phase == "starting" || phase == "ending")
    out += "remaining: " + FormatDuration(Number(status, "remaining")) + "\n";
  out += "sleep:     " + Sleep(status) + "\n";
  // The reading is the daemon's last one: only current while a lease is watched.
  if (!Active(phase) && !OthersLease(status))
    out += "power:     not watched while no lease runs\n";
  else if (Field(status, "power").is_object())
    out += "power:     " + Power(Field(status, "power")) + "\n";
  if (Active(phase) && Flag(Field(status, "power"), "lowPower")) out += "low power: on\n";
  const std::string hotspot = Hotspot(Text(status, "network"), Flag(hold, "joined"));
  if (!hotspot.empty()) out += "hotspot:   " + hotspot + "\n";
  const Json& apps = Field(status, "apps");
  if (apps.is_array())
    for (const Json& row : apps) out += "pause:     " + AppRow(row) + "\n";
  return out;
}

std::string LiveLine(const Json& status, bool joined) {
  const std::string phase = Text(status, "phase"), reason = Text(status, "reason");
  std::string line = "guardctl: " + phase;
  if (phase == "running") line += ", " + FormatDuration(Number(status, "remaining")) + " left";
  if (!reason.empty()) line += ", " + Explain(reason);
  if (phase == "running" && Flag(Field(status, "power"), "lowPower")) line += ", low-power mode on";
  const std::string hotspot = Hotspot(Text(status, "network"), joined);
  if (!hotspot.empty()) line += ", hotspot " + hotspot;
  return line;
}

int Report(const Line& line, const Json& reply, const std::string& success_text) {
  if (line.json) std::printf("%s\n", reply.dump().c_str());
  if (Failed(reply)) {
    std::fputs(Problems(reply).c_str(), stderr);
    return kExitFailed;
  }
  if (!line.json && !success_text.empty()) std::fputs(success_text.c_str(), stdout);
  return kExitOk;
}

}  // namespace keepawake::guardctl
