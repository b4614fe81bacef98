#include <unistd.h>

#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/system_version.h"

extern "C" int32_t quorGuardDaemonEligible(void) {
  using namespace keepawake::native;
  // In this order: the signature is not read when an earlier test fails.
  if (!SystemAtLeast(kServeRelease)) return 0;
  if (::geteuid() != 0) return 0;
  return OwnSigningTeam(kDaemonIdentifier) ? 1 : 0;
}

extern "C" char* quorGuardSigningTeam(const char* expected) {
  if (!expected) return nullptr;
  auto team = keepawake::native::OwnSigningTeam(expected);
  return team ? keepawake::native::DupText(*team) : nullptr;
}
