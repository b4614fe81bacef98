// The one log line that says the service turns clients away for lack of
// resources: written when it starts, then at most once a minute for as long
// as it lasts, so that a flood of clients cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace keepawake::daemon {

inline constexpr auto kShortageLogPeriod = std::chrono::minutes(1);

class ShortageLog {
 public:
  ShortageLog(std::function<void(const std::string&)> log,
              std::shared_ptr<const base::Clock> clock);

  // A client was turned away (or could not be accepted) because of `why`.
  // Callers take turns (the server queue): no lock of its own.
  void Note(const base::Error& why);

 private:
  const std::function<void(const std::string&)> log_;
  const std::shared_ptr<const base::Clock> clock_;
  std::optional<base::Time> last_;  // when the last line was written
  std::uint64_t unlogged_ = 0;      // turned away since then
};

}  // namespace keepawake::daemon
