/*
 * Stands in for the status push: the C entry point appends its arguments to one process-wide list.
 */
#include "keepawake/daemon/testing/notify_recorder.h"
#include "keepawake/daemon/daemon_native.h"

namespace keepawake::testing {

// Made on first use; entries pile up until a caller clears them.
std::vector<Notification>& Notifications() {
  static std::vector<Notification> all;
  return all;
}

}  // namespace keepawake::testing

extern "C" void quorGuardNotify(const char* json, std::uint32_t uid, std::int32_t pid,
                                std::uint64_t start) {
  keepawake::testing::Notifications().push_back({json, uid, pid, start});
}
