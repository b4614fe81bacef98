// The one-shot commands: status, extend, end, recover, apps, save-secret.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "keepawake/cli/guardctl/cli.h"

namespace guardctl {

namespace {

// Takes "--NAME VALUE" out of `args`; nothing when absent, an error text when
// the value is missing.
std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& name,
                                      std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return std::nullopt;
    }
    std::string value = args[i + 1];
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    return value;
  }
  return std::nullopt;
}

int UsageError(const std::string& text) {
  std::fprintf(stderr, "guardctl: %s\n(see guardctl --help)\n", text.c_str());
  return kExitUsage;
}

// The session to act on: --session, else the one the daemon shows us.
std::optional<std::string> SessionOf(std::vector<std::string>& args, std::string& error) {
  if (auto given = TakeOption(args, "--session", error)) return given;
  if (!error.empty()) return std::nullopt;
  Json reply = Call({{"method", "status"}});
  if (Failed(reply)) {
    error = Problems(reply);
    return std::nullopt;
  }
  const Json& status = reply["status"];
  if (status.is_object() && status.value("sessionId", "") != "") return status["sessionId"];
  error = "no lease is known to this user; give --session ID";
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

}  // namespace

int Status(const Options& opts) {
  if (!opts.args.empty()) return UsageError("status takes no arguments");
  Json reply = Call({{"method", "status"}});
  if (opts.json || Failed(reply)) return Report(opts, reply, "");
  std::fputs(DescribeStatus(reply["status"]).c_str(), stdout);
  return kExitOk;
}

int Extend(const Options& opts) {
  std::vector<std::string> args = opts.args;
  std::string error;
  auto session = SessionOf(args, error);
  if (!error.empty()) return UsageError(error);
  if (args.size() != 1) return UsageError("extend needs one DURATION");
  auto seconds = ParseDuration(args[0]);
  if (!seconds) return UsageError("not a duration: " + args[0]);
  Json reply = Call({{"method", "extend"}, {"sessionId", *session}, {"seconds", *seconds}});
  return Report(opts, reply, "extended by " + FormatDuration(*seconds) + "\n");
}

int End(const Options& opts) {
  std::vector<std::string> args = opts.args;
  std::string error;
  auto session = SessionOf(args, error);
  if (!error.empty()) return UsageError(error);
  if (!args.empty()) return UsageError("end takes no other arguments");
  return Report(opts, Call({{"method", "end"}, {"sessionId", *session}}), "lease ended\n");
}

int Recover(const Options& opts) {
  std::vector<std::string> args = opts.args;
  std::string error;
  auto session = SessionOf(args, error);
  if (!error.empty()) return UsageError(error);
  if (!args.empty()) return UsageError("recover takes no other arguments");
  return Report(opts, Call({{"method", "recover"}, {"sessionId", *session}}),
                "recovered: the machine's settings are restored\n");
}

int Apps(const Options& opts) {
  if (!opts.args.empty()) return UsageError("apps takes no arguments");
  Json reply = Call({{"method", "apps"}});
  if (opts.json || Failed(reply)) return Report(opts, reply, "");
  const Json& rows = reply["status"]["apps"];
  if (!rows.is_array() || rows.empty()) {
    std::puts("no running applications with an identifier");
    return kExitOk;
  }
  for (const Json& row : rows)
    std::printf("%-40s %s\n", row.value("bundle", "").c_str(), row.value("name", "").c_str());
  return kExitOk;
}

int SaveSecret(const Options& opts) {
  std::vector<std::string> args = opts.args;
  std::string error;
  const std::string scope = TakeOption(args, "--scope", error).value_or(kDefaultScope);
  if (!error.empty()) return UsageError(error);
  if (args.size() != 1) return UsageError("save-secret needs one SSID (the password is asked for)");
  auto password = ReadPassword(args[0]);
  if (!password) return UsageError("no password given");
  Json request = {{"method", "save-secret"}, {"scope", scope}, {"ssid", args[0]},
                  {"password", *password}};
  ::explicit_bzero(password->data(), password->size());
  Json reply = Call(request);
  std::string& sent = request["password"].get_ref<std::string&>();
  ::explicit_bzero(sent.data(), sent.size());
  return Report(opts, reply, "password saved for " + args[0] + "\n");
}

}  // namespace guardctl
