#include "base/clock.h"

#include <ctime>

namespace base {

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  Time t;
  t.wall_ns_ = seconds * 1'000'000'000 + nanos;
  return t;
}

Time Time::FromReadings(std::int64_t wall_ns, std::int64_t mono_ns) {
  Time t;
  t.wall_ns_ = wall_ns;
  t.mono_ns_ = mono_ns;
  t.has_mono_ = true;
  return t;
}

std::int64_t Time::Unix() const {
  std::int64_t s = wall_ns_ / 1'000'000'000;
  if (wall_ns_ % 1'000'000'000 < 0) --s;
  return s;
}

std::int64_t Time::UnixMicro() const {
  std::int64_t us = wall_ns_ / 1000;
  if (wall_ns_ % 1000 < 0) --us;
  return us;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  t.wall_ns_ += d.count();
  if (t.has_mono_) t.mono_ns_ += d.count();
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (has_mono_ && u.has_mono_) return Duration(mono_ns_ - u.mono_ns_);
  return Duration(wall_ns_ - u.wall_ns_);
}

Time SystemClock::Now() const {
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return Time::FromReadings(wall.tv_sec * 1'000'000'000LL + wall.tv_nsec,
                            mono.tv_sec * 1'000'000'000LL + mono.tv_nsec);
}

std::string LocalMinute(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  char buf[64];
  if (!localtime_r(&t, &local) ||
      std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M %Z", &local) == 0)
    return std::to_string(unix_seconds) + " s after the epoch";
  return buf;
}

std::shared_ptr<const Clock> DefaultClock() {
  static const auto kClock = std::make_shared<const SystemClock>();
  return kClock;
}

}  // namespace base
