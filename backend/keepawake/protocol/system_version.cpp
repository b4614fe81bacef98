#include "keepawake/protocol/system_version.h"

#include <atomic>

namespace keepawake {

namespace {
// 0: the real system, which is new enough.
std::atomic<int> pretended{0};
}  // namespace

bool SystemAtLeast(int release) {
  int r = pretended.load();
  return r == 0 || r >= release;
}

ScopedSystemRelease::ScopedSystemRelease(int release) : previous_(pretended.exchange(release)) {}
ScopedSystemRelease::~ScopedSystemRelease() { pretended.store(previous_); }

}  // namespace keepawake
