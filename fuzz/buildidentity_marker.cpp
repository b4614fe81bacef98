// The build identity marker. With a first byte of 0 the rest is the JSON
// payload, wrapped into a marker. Properties: an accepted identity is known,
// and its own JSON, wrapped again, parses to the same identity; the snapshot
// over any marker is either that identity or a fallback that is not known.
#include "base/base64url.h"
#include "buildidentity/identity.h"
#include "fuzz/check.h"

namespace {

constexpr std::string_view kPrefix = "QUOR-DESKTOP-BUILD-IDENTITY-V1:";
constexpr std::string_view kSuffix = ":END";

std::string Wrapped(std::string_view json) {
  return std::string(kPrefix) + base::Base64UrlEncode(json) + std::string(kSuffix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  std::string marker = !in.empty() && in[0] == '\0' ? Wrapped(in.substr(1)) : std::string(in);

  base::Result<buildidentity::Identity> id = buildidentity::ParseMarker(marker);
  buildidentity::Identity snap = buildidentity::SnapshotOf(marker, "1.1.0-beta.62");
  if (!id.Ok()) {
    fuzz::Check(!buildidentity::IsKnown(snap), "a refused marker snapshots as a fallback");
    return 0;
  }
  fuzz::Check(buildidentity::IsKnown(*id), "an accepted identity is known");
  base::Result<buildidentity::Identity> again =
      buildidentity::ParseMarker(Wrapped(buildidentity::ToJSON(*id)));
  fuzz::Check(again.Ok() && *again == *id, "an identity's own JSON parses to itself");
  if (id->AppVersion == "1.1.0-beta.62") fuzz::Check(snap == *id, "the snapshot is the identity");
  return 0;
}
