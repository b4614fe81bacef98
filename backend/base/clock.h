// Time values that carry a wall reading and, when taken from a clock, a
// monotonic one. Comparisons of two values that both have a monotonic
// reading use it, so a wall clock that is set does not move them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;
  // A wall-only value (as read from a file): no monotonic reading.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  static Time FromReadings(std::int64_t wall_ns, std::int64_t mono_ns);

  std::int64_t Unix() const;  // whole seconds since the epoch, floored
  std::int64_t UnixNano() const { return wall_ns_; }
  std::int64_t UnixMicro() const;
  bool HasMonotonic() const { return has_mono_; }
  std::int64_t MonotonicNano() const { return mono_ns_; }

  Time Add(Duration d) const;
  // The duration t - u; monotonic when both have a monotonic reading.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return Sub(u).count() < 0; }
  bool After(const Time& u) const { return Sub(u).count() > 0; }
  // The same instant without its monotonic reading.
  Time WallOnly() const { return FromUnix(0, wall_ns_); }

 private:
  std::int64_t wall_ns_ = 0;
  std::int64_t mono_ns_ = 0;
  bool has_mono_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// Wall time from CLOCK_REALTIME, monotonic from CLOCK_MONOTONIC.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

std::shared_ptr<const Clock> DefaultClock();

// A moment as people read it: the machine's local time to the minute, with
// its zone ("Tue 2024-03-12 18:30 CET").
std::string LocalMinute(std::int64_t unix_seconds);

}  // namespace base
