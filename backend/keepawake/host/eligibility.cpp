#include "keepawake/host/eligibility.h"

#include <unistd.h>

#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/system_version.h"
#include "platform/codesign/signature.h"

namespace keepawake::native {

std::optional<std::string> SigningTeamOf(const codesign::Signature& sig, std::string_view expected) {
  if (sig.identifier != expected || !codesign::IsTeamIdentifier(sig.team)) return std::nullopt;
  return sig.team;
}

std::optional<std::string> OwnSigningTeam(std::string_view expected) {
  auto sig = codesign::ReadOwnSignature();
  if (!sig.ok()) return std::nullopt;
  return SigningTeamOf(*sig, expected);
}

}  // namespace keepawake::native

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
