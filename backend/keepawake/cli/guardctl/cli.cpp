#include "keepawake/cli/guardctl/cli.h"

#include <cstdio>
#include <cstdlib>

#include "keepawake/client/guard_client.h"

namespace guardctl {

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
  static const char* kThermal[] = {"nominal", "fair", "serious", "critical"};
  std::int64_t thermal = Number(power, "thermal");
  out += std::string(", thermal ") + (thermal >= 0 && thermal <= 3 ? kThermal[thermal] : "?");
  const Json& lid = Field(power, "lidClosed");
  if (lid.is_boolean()) out += lid.get<bool>() ? ", lid closed" : ", lid open";
  return out;
}

}  // namespace

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  bool plain = true;
  while (i < text.size()) {
    std::int64_t n = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i++] - '0');
      if (++digits > 9) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    std::int64_t unit = 1;
    if (i < text.size()) {
      plain = false;
      switch (text[i++]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
      }
    } else if (!plain) {
      return std::nullopt;  // "1h30" is ambiguous
    }
    total += n * unit;
    if (total > 366 * 86400) return std::nullopt;
  }
  return total;
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::string out;
  const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60,
                     s = seconds % 60;
  if (d) out += std::to_string(d) + "d";
  if (d || h) out += std::to_string(h) + "h";
  if (d || h || m) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

Json Call(const Json& request) {
  char* text = quorGuardClientCall(request.dump().c_str());
  Json reply = text ? Json::parse(text, nullptr, false) : Json();
  std::free(text);
  if (!reply.is_object()) return Json{{"error", "invalid-reply"}, {"status", Json::object()}};
  return reply;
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
  // Several codes come separated by line feeds.
  std::size_t pos = 0;
  while (pos <= error.size()) {
    std::size_t nl = error.find('\n', pos);
    if (nl == std::string::npos) nl = error.size();
    if (nl > pos) out += "guardctl: " + Explain(std::string_view(error).substr(pos, nl - pos)) + "\n";
    pos = nl + 1;
  }
  if (out.empty()) out = "guardctl: the daemon cannot be used now\n";
  return out;
}

std::string DescribeStatus(const Json& status) {
  std::string out;
  const std::string phase = Text(status, "phase"), reason = Text(status, "reason");
  out += "phase:     " + phase + (reason.empty() ? "" : " (" + Explain(reason) + ")") + "\n";
  if (!Text(status, "sessionId").empty()) {
    out += "session:   " + Text(status, "sessionId") + (Flag(status, "owned") ? " (ours)" : "") +
           "\n";
  }
  if (phase == "running" || phase == "starting" || phase == "ending")
    out += "remaining: " + FormatDuration(Number(status, "remaining")) + "\n";
  out += std::string("sleep:     ") +
         (Flag(status, "sleepManaged") ? "disabled by guard" : "not managed by guard") + "\n";
  if (Field(status, "power").is_object()) out += "power:     " + Power(Field(status, "power")) + "\n";
  const std::string network = Text(status, "network");
  if (!network.empty() && network != "not-enabled") out += "hotspot:   " + network + "\n";
  const Json& apps = Field(status, "apps");
  if (apps.is_array()) {
    for (const Json& row : apps)
      out += "app:       " + Text(row, "bundle") + " (" + Text(row, "reason") + ")" +
             (Flag(row, "paused") ? " paused" : "") + "\n";
  }
  return out;
}

std::string LiveLine(const Json& status) {
  const std::string phase = Text(status, "phase"), reason = Text(status, "reason");
  std::string line = "guard: " + phase;
  if (phase == "running") line += ", " + FormatDuration(Number(status, "remaining")) + " left";
  if (!reason.empty()) line += " (" + reason + ")";
  const std::string network = Text(status, "network");
  if (!network.empty() && network != "not-enabled") line += ", hotspot " + network;
  return line;
}

int Report(const Options& opts, const Json& reply, const std::string& success_text) {
  if (opts.json) std::printf("%s\n", reply.dump().c_str());
  if (Failed(reply)) {
    std::fputs(Problems(reply).c_str(), stderr);
    return kExitFailed;
  }
  if (!opts.json && !success_text.empty()) std::fputs(success_text.c_str(), stdout);
  return kExitOk;
}

std::string Usage() {
  return R"(usage: guardctl [--json] COMMAND [ARGS]

Keeps this computer awake for a timed task through the guard daemon.

commands:
  status                          show the daemon's status
  hold DURATION [OPTIONS] [-- COMMAND [ARGS]...]
                                  keep the computer awake for DURATION (e.g. 90s, 45m,
                                  2h, 1h30m; 60 seconds to 7 days); with COMMAND, until
                                  it exits, then exit with its status; Ctrl-C ends the lease
      --end-floor N               end the lease on battery below N percent (default 10)
      --low-power-floor N         low-power mode on battery below N percent (default 20)
      --pause APP                 pause APP's processes while the lid is closed
                                  (repeatable, at most 32)
      --hotspot SSID              keep the computer online through this hotspot
      --scope HEX                 credential scope of the hotspot (64 hex digits)
  extend DURATION [--session ID]  extend the lease (only its holder may)
  end [--session ID]              end the lease (only its holder may)
  recover [--session ID]          undo what a stuck or orphaned lease changed
  apps                            list the running applications that can be paused
  save-secret SSID [--scope HEX]  save a hotspot's password in your key store; the
                                  password is read from the terminal or standard input

options:
  --json                          print the daemon's replies as JSON, one per line
  --help                          show this text
)";
}

}  // namespace guardctl
