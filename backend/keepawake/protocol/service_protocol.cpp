#include "keepawake/protocol/service_protocol.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "keepawake/protocol/process_identity.h"
#include "keepawake/protocol/system_version.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signature.h"

namespace keepawake {

bool ValidRequestBytes(const std::string* bytes) {
  return bytes && !bytes->empty() && bytes->size() <= kMaxRequestBytes &&
         bytes->find('\0') == std::string::npos;
}

std::optional<std::string> SigningTeamOf(const codesign::Signature& sig,
                                         std::string_view expected) {
  if (sig.identifier != expected || !codesign::IsTeamIdentifier(sig.team)) return std::nullopt;
  return sig.team;
}

std::optional<std::string> OwnSigningTeam(std::string_view expected) {
  auto sig = codesign::ReadOwnSignature();
  if (!sig.Ok()) return std::nullopt;
  return SigningTeamOf(*sig, expected);
}

std::string PreServiceName() {
  std::string name(kServiceName);
  name += kPreServiceSuffix;
  return name;
}

}  // namespace keepawake

std::optional<nlohmann::json> quorGuardJSONDictionary(const std::string* bytes) {
  if (!bytes || bytes->size() > keepawake::kMaxJSONBytes) return std::nullopt;
  try {
    nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // also the parser's "discarded" on failure
    return value;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory
  }
}

std::string quorGuardCodeRequirement(std::string_view identifier, std::string_view team) {
  return codesign::RequirementText(identifier, team);
}

std::int32_t quorGuardRequirePeer(ipc::ConnectionOptions& options, std::string_view requirement) {
  if (!keepawake::SystemAtLeast(keepawake::kRequirePeerRelease))
    return keepawake::kRequireUnsupported;
  auto req = codesign::ParseRequirement(requirement);
  if (!req.Ok()) return keepawake::kRequireInvalid;
  options.peer_check = [req = std::move(*req)](const ipc::PeerCredentials& peer) -> base::Error {
    auto start = keepawake::ProcessStart(peer.pid);
    if (!start.Ok()) return base::Wrap("peer process unknown: ", start.Error());
    if (auto err = codesign::CheckProcess(peer.pid, peer.uid, *start, req); !err.Ok()) return err;
    // The judgement stands only if the id still names the process that connected.
    if (!peer.StillRunning()) return base::Error::New("peer process exited");
    return {};
  };
  return 0;
}

nlohmann::json quorGuardStatusReply(keepawake::Phase phase, keepawake::Reason reason,
                                    bool supported) {
  nlohmann::json status = {
      {"supported", supported},
      {"owned", false},
      {"phase", keepawake::Text(phase)},
      {"reason", keepawake::Text(reason)},
      {"apps", nlohmann::json::array()},
      {"network", "not-enabled"},
      {"revision", 0},
  };
  return nlohmann::json{{"status", std::move(status)}, {"error", ""}};
}

std::string InvalidRequestReply() {
  nlohmann::json reply =
      quorGuardStatusReply(keepawake::Phase::kError, keepawake::Reason::kInvalidRequest, true);
  reply["error"] = "invalid-request";
  return reply.dump();
}

std::string ShortOfResourcesReply() {
  nlohmann::json reply =
      quorGuardStatusReply(keepawake::Phase::kError, keepawake::Reason::kShortOfResources, true);
  reply["error"] = "short-of-resources";
  return reply.dump();
}
