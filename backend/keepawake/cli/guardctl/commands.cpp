// The one-shot commands: status, extend, end, recover, apps, save-secret,
// help; and the checks every command line passes before anything runs.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/clock.h"
#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/cli/guardctl/control.h"
#include "keepawake/client/hotspot.h"
#include "keepawake/client/json.h"
#include "keepawake/protocol/records.h"
#include "platform/keychain/keychain.h"

namespace keepawake::guardctl {

namespace {

// The session to recover: --session, else the one the daemon shows us.
std::optional<std::string> SessionOf(const Line& line, std::string& error) {
  // An ID given by hand is returned as it stands, without a status call, so a daemon whose status
  // fails or shows no lease does not keep the user from naming the session.
  if (line.options.count("--session")) return line.Option("--session");
  Json reply = Call({{"method", "status"}});
  if (Failed(reply)) {
    error = Problems(reply);
    return std::nullopt;
  }
  // A successful reply can still carry an empty session ID, which means there is nothing to
  // recover; it must not be passed on as a session.
  if (std::string session = client::ReplyOf(reply).Status.SessionID; !session.empty())
    return session;
  error = "guardctl: the daemon shows you no lease; give --session ID\n";
  return std::nullopt;
}

// The password: from the terminal without echo, else one line of standard input.
std::optional<std::string> ReadPassword(const std::string& ssid) {
  // An empty line counts as a password of no characters. Only input that ends before any character
  // is read gives nullopt.
  std::string line;
  if (::isatty(0)) {
    std::fprintf(stderr, "Password for %s: ", ssid.c_str());
    termios old{};
    ::tcgetattr(0, &old);
    // The untouched copy in `old` is what puts the terminal back afterwards. TCSAFLUSH also drops
    // input typed before echo went off, so it cannot become part of the password.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    // The outcome is kept rather than returned at once, because echo has to be restored on the
    // failing path as well.
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(0, TCSAFLUSH, &old);
    // With echo off, the user's Enter moved no cursor; this ends the prompt's line.
    std::fputc('\n', stderr);
    if (!ok) return std::nullopt;
  } else if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  // Input with CRLF line ends leaves the carriage return behind: "secret\r\n" arrives as
  // "secret\r" and is stored as "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A request that only the running hold can make for us.
int ThroughHold(const Line& line, const Json& request, const std::string& success_text) {
  std::string error;
  auto reply = control::Ask(request, error);
  if (!reply) {
    // No reply with an empty error means that no hold was found; a non-empty error says why one
    // could not be used.
    std::fprintf(stderr, "guardctl: %s\n", error.empty() ? kNoHold : error.c_str());
    return kExitFailed;
  }
  return Report(line, *reply, success_text);
}

}  // namespace

// Returns the exit status for the line and leaves the reason in `error`. The plans made here are
// thrown away: the commands plan the same line again when they run.
int Check(const Line& line, std::string& error) {
  const std::string_view name = line.command->name;
  if (name == "hold") {
    // PlanHold sets the status itself because a hold can fail with more than a usage error: a
    // command that is missing gives 127, one that cannot be executed 126.
    int status = kExitOk;
    PlanHold(line, error, &status);
    return status;
  }
  bool ok = true;
  if (name == "extend") ok = PlanExtend(line, error).has_value();
  if (name == "save-secret" || name == "forget-secret") ok = PlanScope(line, error).has_value();
  if (name == "help" && !line.operands.empty() && !FindCommand(line.operands[0])) {
    error = "unknown command " + line.operands[0];
    ok = false;
  }
  return ok ? kExitOk : kExitUsage;
}

int Help(const Line& line) {
  const CommandEntry* c = line.operands.empty() ? nullptr : FindCommand(line.operands[0]);
  std::fputs((c ? CommandHelp(*c) : Usage()).c_str(), stdout);
  return kExitOk;
}

int Status(const Line& line) {
  std::string ignored;  // without a usable hold, the daemon answers directly
  Json reply = control::Ask({{"method", "status"}}, ignored).value_or(Json());
  // Null stands for "no hold answered". An error that the hold did answer with is not null, so it
  // is reported and not asked again of the daemon.
  if (reply.is_null()) reply = Call({{"method", "status"}});
  if (line.json || Failed(reply)) return Report(line, reply, "");
  std::fputs(DescribeStatus(client::ReplyOf(reply).Status, client::Member(reply, "hold")).c_str(),
             stdout);
  return kExitOk;
}

// Words a successful extension from the deadlines before and after it, not from what was asked.
// Asked for 1800 seconds, a deadline that moved by 1799 is reported as 30 minutes; one that moved
// by 1200 is reported as 20 minutes, "not" 30.
std::string Extended(std::int64_t asked, const Snapshot& before, const Snapshot& after) {
  const std::int64_t deadline = after.Deadline;
  std::int64_t applied = deadline - before.Deadline;
  // Deadlines are whole seconds of the wall clock: a second either way is
  // rounding, not a different amount.
  if (applied >= asked - 1 && applied <= asked + 1) applied = asked;
  std::string out = "extended by " + FormatDuration(applied);
  if (applied < asked) out += ", not " + FormatDuration(asked) + ": the 7-day limit capped it";
  out += "; the lease ends " + base::LocalMinute(deadline);
  // Room below the shortest lease counts as none, since an extension that small is refused as
  // well: with 30 seconds left under the limit, the text says the limit is reached.
  const std::int64_t room = keepawake::kMaxLeaseSeconds - after.Remaining;
  out += room < keepawake::kMinLeaseSeconds
             ? "; it reached the 7-day limit"
             : "; up to " + FormatDuration(room) + " more can be added";
  return out + "\n";
}

// Returns an empty string when the limit does not explain the refusal, so that the caller falls
// back to the general message. With 2400 seconds remaining, a request for 7 days (604800) exceeds
// the room of 602400, and the answer offers 6 days, 23 hours and 20 minutes.
std::string ExtensionRefused(std::int64_t asked, const Snapshot& status) {
  const std::int64_t room = keepawake::kMaxLeaseSeconds - status.Remaining;
  if (status.Phase != Phase::kRunning || asked <= room) return "";
  return "guardctl: a lease never reaches more than 7 days ahead; " +
         (room < keepawake::kMinLeaseSeconds
              ? std::string("nothing can be added now")
              : "at most " + FormatDuration(room) + " can be added now") +
         "\n";
}

int Extend(const Line& line) {
  std::string error;
  const std::int64_t seconds = PlanExtend(line, error).value_or(0);
  // The deadline before, to report what the daemon applied.
  auto before = control::Ask({{"method", "status"}}, error);
  std::optional<Json> reply;
  // The extension is sent only once a status has supplied the deadline to compare with; a status
  // that failed is reported in its place.
  if (before && !Failed(*before))
    reply = control::Ask({{"method", "extend"}, {"seconds", seconds}}, error);
  if (!reply) reply = before;
  if (!reply) {
    std::fprintf(stderr, "guardctl: %s\n", error.empty() ? kNoHold : error.c_str());
    return kExitFailed;
  }
  // Printed ahead of the failure check, so a refusal also yields its JSON on stdout, next to the
  // message on stderr.
  if (line.json) std::printf("%s\n", reply->dump().c_str());
  const Reply answer = client::ReplyOf(*reply);
  if (Failed(*reply)) {
    // The room is worked out from the status inside the refusal, which is newer than `before`.
    const std::string refused = answer.Error == keepawake::code::kInvalidExtension
                                    ? ExtensionRefused(seconds, answer.Status)
                                    : "";
    std::fputs((refused.empty() ? Problems(*reply) : refused).c_str(), stderr);
    return kExitFailed;
  }
  // `before` has a value here: without it there would have been no reply either, and the function
  // would have returned above.
  if (!line.json)
    std::fputs(Extended(seconds, client::ReplyOf(*before).Status, answer.Status).c_str(), stdout);
  return kExitOk;
}

int End(const Line& line) { return ThroughHold(line, {{"method", "end"}}, "lease ended\n"); }

int Recover(const Line& line) {
  std::string error;
  auto session = SessionOf(line, error);
  if (!session) {
    std::fputs(error.c_str(), stderr);
    return kExitFailed;
  }
  // This goes to the daemon directly, not through a hold, so it works when no hold is running.
  return Report(line, Call({{"method", "recover"}, {"sessionId", *session}}),
                "recovered: the machine's settings are restored\n");
}

int Apps(const Line& line) {
  Json reply = Call({{"method", "apps"}});
  if (line.json || Failed(reply)) return Report(line, reply, "");
  const std::vector<keepawake::AppRow> rows = client::ReplyOf(reply).Status.Apps;
  if (rows.empty()) {
    std::puts("no running applications with an identifier");
    return kExitOk;
  }
  // The width pads but does not cut: an identifier longer than 40 characters is shown whole and
  // pushes its name to the right.
  for (const keepawake::AppRow& row : rows)
    std::printf("%-40s %s\n", row.Bundle.c_str(), row.Name.c_str());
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
  // The request holds its own copy of the password, so the first one can be wiped before the call.
  // explicit_bzero is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  Json request = {
      {"method", "save-secret"}, {"scope", scope}, {"ssid", ssid}, {"password", *password}};
  ::explicit_bzero(password->data(), password->size());
  Json reply = Call(request);
  // A reference, not a copy, so that the wipe reaches the request's own buffer. It has to wait
  // until Call has sent it.
  std::string& sent = request["password"].get_ref<std::string&>();
  ::explicit_bzero(sent.data(), sent.size());
  return Report(line, reply, "password saved for " + ssid + "\n");
}

int ForgetSecret(const Line& line) {
  std::string error;
  const std::string scope = PlanScope(line, error).value_or(kDefaultScope);
  const std::string& ssid = line.operands.at(0);
  if (!keepawake::client::quorGuardValidSSID(Json(ssid))) {
    std::fprintf(stderr, "guardctl: %s\n", Explain("invalid-hotspot-credential").c_str());
    return kExitFailed;
  }
  // The item save-secret wrote, in the same key store.
  const keepawake::client::HotspotItem item = keepawake::client::quorGuardHotspotQuery(scope, ssid);
  keychain::KernelKeychain chain;
  // Read only to learn whether the item exists, so that a second forget can say that nothing is
  // saved; the value itself is wiped unused.
  base::Result<std::string> saved = chain.Read(item.service, item.account);
  if (saved.Ok()) ::explicit_bzero(saved->data(), saved->size());
  // Only "not found" stops here. Another read error goes on to the removal, whose own result then
  // decides.
  if (!saved.Ok() && saved.Error().Is(keychain::ErrNotFound())) {
    std::fprintf(stderr, "guardctl: no password is saved for %s%s\n", Shown(ssid).c_str(),
                 line.options.count("--scope") ? " in this scope" : "");
    return kExitFailed;
  }
  if (base::Error err = chain.Remove(item.service, item.account); !err.Ok()) {
    std::fprintf(stderr, "guardctl: the password for %s could not be removed: %s\n",
                 Shown(ssid).c_str(), err.Message().c_str());
    return kExitFailed;
  }
  // The key store was changed without the daemon, so there is no reply to show; this one, shaped
  // like a success, lets Report treat the command like the others, with --json too.
  return Report(line, Json{{"error", ""}, {"status", Json::object()}},
                "password forgotten for " + ssid + "\n");
}

}  // namespace keepawake::guardctl
