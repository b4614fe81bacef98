// guardctl: a command-line client of the guard daemon, built on the client
// bridge's one entry point. This header holds what the commands share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keepawake/cli/guardctl/line.h"

namespace guardctl {

using Json = nlohmann::json;

// Exit statuses (the table's ExitStatuses() says what they mean).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitServiceStopped = 3;

// One call through the bridge. A reply that cannot be read becomes
// {"error":"invalid-reply","status":{}}.
Json Call(const Json& request);

// Every code of the daemon, the bridge and the hold's control socket, with
// what it means for people: one sentence, no parentheses.
const std::map<std::string, std::string, std::less<>>& Sentences();
// The sentence of a code; an unknown code is named as the daemon gave it.
std::string Explain(std::string_view code);
// What guardctl says for itself.
extern const char* const kRootRefused;
extern const char* const kNoHold;

// The reply failed: its error is not empty, or the status says the daemon
// cannot be used ("unsupported", "needs-registration", "needs-approval").
bool Failed(const Json& reply);
// Every problem a failed reply carries, explained, one "guardctl: " line each.
std::string Problems(const Json& reply);

// Human-readable status, several lines.
std::string DescribeStatus(const Json& status);
// The one line that `hold` keeps current.
std::string LiveLine(const Json& status);

// Prints a reply as --json asks (one line) or explains its failure; the
// exit status.
int Report(const Line& line, const Json& reply, const std::string& success_text);

// The commands; the line has passed Check.
int Status(const Line& line);
int Hold(const Line& line);
int Extend(const Line& line);
int End(const Line& line);
int Recover(const Line& line);
int Apps(const Line& line);
int SaveSecret(const Line& line);
int Help(const Line& line);

// Every check of the line that needs no daemon; false with `error` set on a
// usage error.
bool Check(const Line& line, std::string& error);

}  // namespace guardctl
