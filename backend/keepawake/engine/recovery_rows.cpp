/*
 * Links stopped processes to apps and turns that link into status rows. annotatePauseApps spreads
 * each app down the process tree into PauseApps, and updateRecoveryRows reads those lists to
 * decide which rows still have a stopped process. RestartRows instead builds fresh rows from a
 * lease's configured apps and frozen processes.
 */
#include "keepawake/engine/recovery_rows.h"

#include <algorithm>
#include <set>

namespace keepawake::engine {

namespace {

bool Lists(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::vector<Process> annotatePauseApps(std::vector<Process> processes,
                                       const std::vector<std::string>& apps) {
  for (const std::string& app : apps) {
    std::set<std::int64_t> members;
    for (const Process& p : processes)
      if (p.Bundle == app || Lists(p.PauseApps, app)) members.insert(p.PID);
    // Passes repeat until one adds nothing, because a child may be listed before its parent. With
    // 12 (parent 11) ahead of 11 (parent 10), the first pass adds 11 and the second adds 12.
    for (bool grew = true; grew;) {
      grew = false;
      for (const Process& p : processes)
        if (members.count(p.Parent) && members.insert(p.PID).second) grew = true;
    }
    for (Process& p : processes)
      if (members.count(p.PID) && !Lists(p.PauseApps, app)) p.PauseApps.push_back(app);
  }
  return processes;
}

void updateRecoveryRows(std::vector<AppRow>& rows, const std::vector<Process>& kept) {
  for (AppRow& row : rows) {
    const bool affected = std::any_of(kept.begin(), kept.end(), [&](const Process& p) {
      // An entry of unknown belonging may be any app's.
      return p.Bundle == row.Bundle || Lists(p.PauseApps, row.Bundle) ||
             (p.Bundle.empty() && p.PauseApps.empty());
    });
    if (affected) {
      row.Paused = true;
      row.Reason = row::kRecoveryNeeded;
      continue;
    }
    row.Paused = false;
    // Other reasons stay, so an app that was not running is not reported as resumed.
    if (row.Reason == row::kPaused || row.Reason == row::kRecoveryNeeded)
      row.Reason = row::kResumed;
  }
}

std::vector<AppRow> RestartRows(const Lease& lease) {
  std::vector<AppRow> rows;
  for (const std::string& app : lease.Config.AppList())
    rows.push_back({app, app, std::string(row::kRecoveryNeeded), false});
  for (const Process& p : lease.Frozen) {
    if (p.Bundle.empty()) continue;
    bool found = false;
    for (AppRow& row : rows) {
      if (row.Bundle != p.Bundle) continue;
      found = true;
      // The last non-empty name among the bundle's processes replaces the bundle id used as a
      // placeholder.
      if (!p.Name.empty()) row.Name = p.Name;
    }
    if (!found)
      rows.push_back(
          {p.Bundle, p.Name.empty() ? p.Bundle : p.Name, std::string(row::kRecoveryNeeded), false});
  }
  return rows;
}

}  // namespace keepawake::engine
