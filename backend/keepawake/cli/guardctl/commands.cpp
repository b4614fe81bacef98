// The one-shot commands: status, extend, end, recover, apps, save-secret,
// help; and the checks every command line passes before anything runs.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/cli/guardctl/control.h"

namespace guardctl {

namespace {

// The session to recover: --session, else the one the daemon shows us.
std::optional<std::string> SessionOf(const Line& line, std::string& error) {
  if (line.options.count("--session")) return line.Option("--session");
  Json reply = Call({{"method", "status"}});
  if (Failed(reply)) {
    error = Problems(reply);
    return std::nullopt;
  }
  const Json& status = reply["status"];
  if (status.is_object() && status.value("sessionId", "") != "") return status["sessionId"];
  error = "guardctl: the daemon shows you no lease; give --session ID\n";
  return std::nullopt;
}

// The password: from the terminal without echo, else one line of standard input.
std::optional<std::string> ReadPassword(const std::string& ssid) {
  std::string line;
  if (::isatty(0)) {
    std::fprintf(stderr, "Password for %s: ", ssid.c_str());
    termios old{};
    ::tcgetattr(0, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(0, TCSAFLUSH, &old);
    std::fputc('\n', stderr);
    if (!ok) return std::nullopt;
  } else if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A request that only the running hold can make for us.
int ThroughHold(const Line& line, const Json& request, const std::string& success_text) {
  std::string error;
  auto reply = control::Ask(request, error);
  if (!reply) {
    std::fprintf(stderr, "guardctl: %s\n", error.empty() ? kNoHold : error.c_str());
    return kExitFailed;
  }
  return Report(line, *reply, success_text);
}

}  // namespace

bool Check(const Line& line, std::string& error) {
  const std::string_view name = line.command->name;
  if (name == "hold") return PlanHold(line, error).has_value();
  if (name == "extend") return PlanExtend(line, error).has_value();
  if (name == "save-secret") return PlanScope(line, error).has_value();
  if (name == "help" && !line.operands.empty() && !FindCommand(line.operands[0])) {
    error = "unknown command " + line.operands[0];
    return false;
  }
  return true;
}

int Help(const Line& line) {
  const CommandEntry* c = line.operands.empty() ? nullptr : FindCommand(line.operands[0]);
  std::fputs((c ? CommandHelp(*c) : Usage()).c_str(), stdout);
  return kExitOk;
}

int Status(const Line& line) {
  std::string ignored;  // without a usable hold, the daemon answers directly
  Json reply = control::Ask({{"method", "status"}}, ignored).value_or(Json());
  if (reply.is_null()) reply = Call({{"method", "status"}});
  if (line.json || Failed(reply)) return Report(line, reply, "");
  std::fputs(DescribeStatus(reply["status"]).c_str(), stdout);
  return kExitOk;
}

int Extend(const Line& line) {
  std::string error;
  const std::int64_t seconds = PlanExtend(line, error).value_or(0);
  return ThroughHold(line, {{"method", "extend"}, {"seconds", seconds}},
                     "extended by " + FormatDuration(seconds) + "\n");
}

int End(const Line& line) { return ThroughHold(line, {{"method", "end"}}, "lease ended\n"); }

int Recover(const Line& line) {
  std::string error;
  auto session = SessionOf(line, error);
  if (!session) {
    std::fputs(error.c_str(), stderr);
    return kExitFailed;
  }
  return Report(line, Call({{"method", "recover"}, {"sessionId", *session}}),
                "recovered: the machine's settings are restored\n");
}

int Apps(const Line& line) {
  Json reply = Call({{"method", "apps"}});
  if (line.json || Failed(reply)) return Report(line, reply, "");
  const Json& rows = reply["status"]["apps"];
  if (!rows.is_array() || rows.empty()) {
    std::puts("no running applications with an identifier");
    return kExitOk;
  }
  for (const Json& row : rows)
    std::printf("%-40s %s\n", row.value("bundle", "").c_str(), row.value("name", "").c_str());
  return kExitOk;
}

int SaveSecret(const Line& line) {
  std::string error;
  const std::string scope = PlanScope(line, error).value_or(kDefaultScope);
  const std::string& ssid = line.operands.at(0);
  auto password = ReadPassword(ssid);
  if (!password) {
    std::fputs("guardctl: no password given\n", stderr);
    return kExitFailed;
  }
  Json request = {
      {"method", "save-secret"}, {"scope", scope}, {"ssid", ssid}, {"password", *password}};
  ::explicit_bzero(password->data(), password->size());
  Json reply = Call(request);
  std::string& sent = request["password"].get_ref<std::string&>();
  ::explicit_bzero(sent.data(), sent.size());
  return Report(line, reply, "password saved for " + ssid + "\n");
}

}  // namespace guardctl
