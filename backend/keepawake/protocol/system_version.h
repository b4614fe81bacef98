// The system-version tests of the native half ("release 12 or later", "13 or
// later"). They hold on every system we run on; tests can pretend otherwise
// to reach the older-system branches.
#pragma once

namespace keepawake {

// Release numbers that the native half asks about.
inline constexpr int kRequirePeerRelease = 12;
inline constexpr int kServeRelease = 13;

bool SystemAtLeast(int release);

// Test seam: while alive, the system answers as release `release`.
class ScopedSystemRelease {
 public:
  explicit ScopedSystemRelease(int release);
  ~ScopedSystemRelease();
  ScopedSystemRelease(const ScopedSystemRelease&) = delete;
  ScopedSystemRelease& operator=(const ScopedSystemRelease&) = delete;

 private:
  int previous_;
};

}  // namespace keepawake
