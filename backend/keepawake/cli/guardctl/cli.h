// guardctl: a command-line client of the guard daemon, built on the client
// bridge's one entry point. This header holds what the commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace guardctl {

using Json = nlohmann::json;

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The hotspot credential scope guardctl uses unless told otherwise.
inline const std::string kDefaultScope(64, '0');

struct Options {
  bool json = false;
  std::string command;
  std::vector<std::string> args;  // the command's own arguments
};

// "90", "90s", "15m", "2h", "7d", "1h30m": seconds; nothing when malformed
// or beyond a year.
std::optional<std::int64_t> ParseDuration(std::string_view text);
// 5400 -> "1h30m0s", 42 -> "42s".
std::string FormatDuration(std::int64_t seconds);

// One call through the bridge. A reply that cannot be read becomes
// {"error":"invalid-reply","status":{}}.
Json Call(const Json& request);

// What a reply's error or a status's reason means, for people.
std::string Explain(std::string_view code);
// The reply failed: its error is not empty, or the status says the daemon
// cannot be used ("unsupported", "needs-registration", "needs-approval").
bool Failed(const Json& reply);
// Every problem a failed reply carries, explained, one per line.
std::string Problems(const Json& reply);

// Human-readable status, several lines.
std::string DescribeStatus(const Json& status);
// The one line that `hold` keeps current.
std::string LiveLine(const Json& status);

// Prints a reply as --json asks (one line) or explains its failure; the
// exit status.
int Report(const Options& opts, const Json& reply, const std::string& success_text);

// The commands.
int Status(const Options& opts);
int Hold(const Options& opts);
int Extend(const Options& opts);
int End(const Options& opts);
int Recover(const Options& opts);
int Apps(const Options& opts);
int SaveSecret(const Options& opts);

// The usage text.
std::string Usage();

}  // namespace guardctl
