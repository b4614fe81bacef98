#include <unistd.h>

#include "keepawake/host/probes.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/system_version.h"

namespace keepawake::host {

bool DaemonEligible() {
  // In this order: the signature is not read when an earlier test fails.
  if (!SystemAtLeast(kServeRelease)) return false;
  if (::geteuid() != 0) return false;
  return OwnSigningTeam(kDaemonIdentifier).has_value();
}

}  // namespace keepawake::host
