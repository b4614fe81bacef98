/*
 * Turns successive views of the engine's lease into lines on standard error. ObserveLease takes a
 * view, LeaseLogLine compares it with the previous one kept in a process-wide Log, and LogLine
 * writes the text if there is any. Until EnableLeaseLog is called no view is taken or kept, so the
 * first observation after it has nothing to compare with.
 */
#include "keepawake/engine/lease_log.h"

#include <time.h>

#include <cstdio>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "keepawake/engine/types.h"

namespace keepawake::engine {

namespace {

std::string Utc(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  char buf[32];
  // A time that cannot be converted or formatted is written as plain seconds.
  if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::to_string(seconds);
  return buf;
}

std::string Owner(const Peer& p) {
  return "uid " + std::to_string(p.UID) + " pid " + std::to_string(p.PID);
}

std::string Why(Reason reason) {
  return reason == Reason::kNone ? "no reason given" : std::string(Text(reason));
}

struct Log {
  base::Mutex mu;
  bool enabled GUARDED_BY(mu) = false;
  std::optional<LeaseView> last GUARDED_BY(mu);
};

Log& TheLog() {
  // Never deleted, so threads that still log during exit do not meet a destroyed mutex.
  static auto* log = new Log();  // lives until the process exits
  return *log;
}

}  // namespace

std::string LeaseLogLine(const std::optional<LeaseView>& before, const LeaseView& now) {
  const bool recovering = now.phase == Phase::kRecoveryNeeded;
  if (!before) {
    if (now.held && recovering)
      return "found the lease of an earlier run (owner " + Owner(now.peer) +
             ") in the journal; recovering it";
    return "";
  }
  const LeaseView& b = *before;
  if (!b.held && now.held) {
    if (recovering) return "lease of " + Owner(now.peer) + " failed to start: " + Why(now.reason);
    return "lease started for " + Owner(now.peer) + " until " + Utc(now.deadline);
  }
  // The owner is taken from the earlier view, since the later one holds no lease. An external
  // change is tested first and so wins even when the lease was in recovery.
  if (b.held && !now.held) {
    if (now.reason == Reason::kExternalChange)
      return "external change: someone else re-enabled system sleep; the lease of " +
             Owner(b.peer) + " ended";
    if (b.phase == Phase::kRecoveryNeeded)
      return "lease of " + Owner(b.peer) + " recovered (" + Why(now.reason) +
             "): what it changed is undone";
    return "lease of " + Owner(b.peer) + " ended: " + Why(now.reason);
  }
  // A lease that stays in recovery is reported again only when its reason changes.
  if (b.held && now.held && recovering &&
      (b.phase != Phase::kRecoveryNeeded || b.reason != now.reason))
    return "lease of " + Owner(now.peer) + " needs recovery: " + Why(now.reason);
  return "";
}

void LogLine(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "guard: %s\n", line.c_str());
}

void EnableLeaseLog() {
  Log& log = TheLog();
  base::MutexLock lock(log.mu);
  log.enabled = true;
}

void ObserveLease(Engine& engine) {
  Log& log = TheLog();
  base::MutexLock lock(log.mu);
  if (!log.enabled) return;
  // Viewed under the log's lock, so that a slower thread cannot compare or store an older view
  // after a newer one.
  LeaseView now = engine.View();
  const std::string line = LeaseLogLine(log.last, now);
  log.last = now;
  if (!line.empty()) LogLine(line);
}

}  // namespace keepawake::engine
