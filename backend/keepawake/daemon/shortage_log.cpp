/*
 * Writes a shortage line at most once per period, counting the calls in between and reporting that
 * count in the next line.
 */
#include "keepawake/daemon/shortage_log.h"

#include <utility>

namespace keepawake::daemon {

ShortageLog::ShortageLog(std::function<void(const std::string&)> log,
                         std::shared_ptr<const base::Clock> clock)
    : log_(std::move(log)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

void ShortageLog::Note(const base::Error& why) {
  const base::Time now = clock_->Now();
  if (last_ && now.Sub(*last_) < kShortageLogPeriod) {
    ++unlogged_;
    return;
  }
  std::string line = "short of resources, turning clients away: " + why.Message();
  if (unlogged_ > 0) line += " (" + std::to_string(unlogged_) + " more since the last such line)";
  // Set only when a line goes out, so steady calls cannot postpone the next one.
  last_ = now;
  unlogged_ = 0;
  if (log_) log_(line);
}

}  // namespace keepawake::daemon
