/*
 * Decides which processes may be stopped for the configured applications, without stopping any
 * itself. PlanPause first spreads protection from the owner, other users' processes and protected
 * software down to their descendants. It then collects the process tree of each application and
 * accepts it whole or not at all. The answer carries a row with a reason for each application,
 * except that an oversized table gives one row and no processes.
 */
#include "keepawake/engine/pause_plan.h"

#include <array>
#include <map>
#include <set>

#include "base/ascii.h"

namespace keepawake::engine {

namespace {

// Matched anywhere in the lower-cased text, so entries must be lower case, and
// "com.example.zoomer" is protected through "zoom".
constexpr std::array<std::string_view, 32> kProtectedTokens = {
    "quor",   "terminal",  "iterm",     "warp",     "vscode",   "jetbrains", "cursor",
    "claude", "codex",     "chrome",    "chromium", "safari",   "firefox",   "brave",
    "vpn",    "tailscale", "wireguard", "clash",    "surge",    "postgres",  "mysql",
    "redis",  "zoom",      "teams",     "webex",    "facetime", "loom",      "granola",
    "otter",  "wispr",     "1password", "keychain",
};
// Too short to match as substrings: "search" contains "arc" and "jobs" contains "obs".
constexpr std::array<std::string_view, 3> kProtectedWords = {"arc", "edge", "obs"};
constexpr std::array<std::string_view, 3> kProtectedPrefixes = {
    "com.apple.", "company.thebrowser.browser", "com.microsoft.edgemac"};

// Words are runs of the letters a to z, so "com.example.arc2" yields "arc" and matches, while
// "com.example.search" does not.
bool HasProtectedWord(std::string_view lower) {
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !(lower[i] >= 'a' && lower[i] <= 'z')) ++i;
    std::size_t j = i;
    while (j < lower.size() && lower[j] >= 'a' && lower[j] <= 'z') ++j;
    const std::string_view word = lower.substr(i, j - i);
    for (std::string_view w : kProtectedWords)
      if (word == w) return true;
    i = j;
  }
  return false;
}

// The last element of a path, as a path's base name: trailing slashes
// dropped, "/" for only slashes, "." for the empty path.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool NamesDocker(std::string_view text) {
  return base::AsciiLower(text).find("docker") != std::string::npos;
}

bool ProtectedBundle(std::string_view bundle) {
  if (bundle.empty()) return false;
  const std::string lower = base::AsciiLower(bundle);
  for (std::string_view token : kProtectedTokens)
    if (lower.find(token) != std::string::npos) return true;
  if (HasProtectedWord(lower)) return true;
  for (std::string_view prefix : kProtectedPrefixes)
    if (lower.starts_with(prefix)) return true;
  return false;
}

bool ProtectedProcess(const Process& p) {
  if (p.Protected || ProtectedBundle(p.Bundle)) return true;
  // A known bundle settles the matter; the executable is consulted only without one.
  if (!p.Bundle.empty()) return false;
  return !p.Executable.starts_with('/') || ProtectedBundle(BaseName(p.Executable));
}

PausePlan PlanPause(const std::vector<Process>& table, const Peer& owner,
                    const std::vector<std::string>& apps, std::optional<bool> idle) {
  PausePlan plan;
  // A table of exactly 4096 entries is still planned.
  if (table.size() > kMaxProcessTable) {
    plan.rows.push_back({"", "", std::string(row::kTooManyProcesses), false});
    return plan;
  }

  // The owner, other users' processes and protected software, then their
  // same-user descendants.
  std::set<std::int64_t> guarded{owner.PID};
  std::map<std::int64_t, std::uint32_t> user_of;
  for (const Process& p : table) user_of[p.PID] = p.UID;
  // Set even if the table lacks the owner, so that its children are still recognised as
  // descendants of the same user.
  user_of[owner.PID] = owner.UID;
  for (const Process& p : table)
    if (p.UID != owner.UID || ProtectedProcess(p)) guarded.insert(p.PID);
  // Repeated until a pass adds nothing, because a child may stand before its parent. With 10
  // guarded and the rows 30 (parent 20), 20 (parent 10), the first pass adds 20 and the second 30.
  // The same-user condition keeps another user's guarded process, such as a system parent, from
  // protecting everything the owner runs beneath it.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Process& p : table) {
      auto parent = user_of.find(p.Parent);
      if (guarded.count(p.Parent) && parent != user_of.end() && parent->second == p.UID &&
          guarded.insert(p.PID).second)
        grew = true;
    }
  }

  std::set<std::int64_t> selected;
  for (const std::string& app : apps) {
    AppRow row{app, app, std::string(row::kNotRunning), false};
    std::set<std::int64_t> tree;
    for (const Process& p : table) {
      if (p.Bundle != app || p.UID != owner.UID) continue;
      tree.insert(p.PID);
      if (!p.Name.empty()) row.Name = p.Name;
    }
    const bool running = !tree.empty();
    for (bool grew = true; grew;) {
      grew = false;
      // Unlike the guarded set, the tree follows children of any user. Another user's child is
      // guarded already, so it makes the whole tree ineligible.
      for (const Process& p : table)
        if (tree.count(p.Parent) && tree.insert(p.PID).second) grew = true;
    }

    // A tree that runs a container runtime cannot be stopped safely without
    // knowing that no container runs.
    bool blocked = false;
    if (NamesDocker(app)) {
      // Unknown counts as not idle. For an application without the runtime in its name, a matching
      // process in the tree blocks it even when `idle` is true.
      blocked = !(idle && *idle);
    } else {
      for (const Process& p : table) {
        if (tree.count(p.PID) && NamesDocker(p.Bundle + " " + std::string(BaseName(p.Executable))))
          blocked = true;
      }
    }
    bool eligible = true;
    for (const Process& p : table) {
      if (!tree.count(p.PID)) continue;
      // One such process rules out the whole tree, so an application is never stopped in part.
      if (guarded.count(p.PID) || p.Stopped || p.Start == 0) {
        row.Reason = row::kProtected;
        eligible = false;
      }
    }
    // Comes last and so replaces the other reasons, including "not running" for a container
    // application with no process.
    if (blocked) {
      row.Reason = row::kContainerStatusUnverified;
      eligible = false;
    }
    if (running && eligible) {
      row.Reason = row::kEligible;
      // Walks the table to keep its order; `selected` drops repeats when trees overlap or an
      // application is listed twice.
      for (const Process& p : table)
        if (tree.count(p.PID) && selected.insert(p.PID).second) plan.processes.push_back(p);
    }
    plan.rows.push_back(std::move(row));
  }
  return plan;
}

}  // namespace keepawake::engine
