// A clock for tests: wall and monotonic readings that move together, and a
// wall clock that can be set on its own.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace keepawake::engine::testing {

class TestClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromReadings(wall_ns, mono_ns); }
  void Advance(std::chrono::nanoseconds d) {
    wall_ns += d.count();
    mono_ns += d.count();
  }
  void SetWallBy(std::chrono::nanoseconds d) { wall_ns += d.count(); }

  std::int64_t wall_ns = 1'700'000'000'000'000'000;
  std::int64_t mono_ns = 5'000'000'000'000;
};

}  // namespace keepawake::engine::testing
