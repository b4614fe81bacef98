// The environment of every child process, built per lane: variables that
// change how the child's tools behave are removed, an allow list may release
// some again, and each decision is logged once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envcontract {

// The closed set of lanes, in their registered order.
inline constexpr std::string_view kKernelSidecar = "kernel_sidecar";
inline constexpr std::string_view kNodeBridge = "node_bridge";
inline constexpr std::string_view kSpindleInstall = "spindle_install";
inline constexpr std::string_view kSpindleRun = "spindle_run";
inline constexpr std::string_view kManagedCli = "managed_cli";
inline constexpr std::string_view kGitTool = "git_tool";
inline constexpr std::string_view kHostMutation = "host_mutation";
inline constexpr std::string_view kSystemProbe = "system_probe";

using Env = std::vector<std::string>;

struct BuildReport {
  Env env;
  std::vector<std::string> stripped;  // each key once, in the order first stripped
};

// An unregistered lane is a programming error and stops the process.
Env Build(std::string_view lane, const Env& base);
BuildReport BuildWithReport(std::string_view lane, const Env& base);

struct KV {
  std::string_view key;
  std::string_view value;
  bool has_key = false;
};
// An entry without "=" or starting with "=" has no key.
KV SplitKV(std::string_view entry);

// The value of the last entry for `key` (exact comparison, as on POSIX).
std::optional<std::string_view> effectiveValueForPlatform(const Env& env, std::string_view key);

// Keys an embedding application releases through its settings; the daemon
// registers none. Passing an empty function removes the provider.
using AllowProvider = std::function<std::vector<std::string>()>;
void SetSettingsAllowProvider(AllowProvider provider);

// The process's own environment as a list of entries.
Env CurrentEnviron();

}  // namespace envcontract
