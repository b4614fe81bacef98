// The signature marker that every program we build carries once:
//   <stem> ":" base64url({"identifier":…,"team":…,"version":…}) ":END"
// The stem is kept apart from its colon everywhere outside a marker, so a
// program that reads markers does not carry a second one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace codesign {

struct Signature {
  std::string identifier;
  std::string team;  // empty for an unsigned build
  std::string version;
  bool operator==(const Signature&) const = default;
};

inline constexpr std::string_view kMarkerStem = "QUOR-CODESIGN-V1";
inline constexpr std::string_view kMarkerEnd = ":END";
// The longest encoded payload a marker may carry.
inline constexpr std::size_t kMaxMarkerPayload = 4096;
inline constexpr std::size_t kMaxMarkerSize =
    kMarkerStem.size() + 1 + kMaxMarkerPayload + kMarkerEnd.size();

// The payload's one accepted form: compact, keys in this order.
std::string SignatureJson(const Signature& sig);
std::string EncodeMarker(const Signature& sig);
// Decodes the marker at the start of `text` (bytes after it are ignored).
base::Result<Signature> DecodeMarker(std::string_view text);

// The most the scan reads at once; smaller pieces (tests, fuzzing) reach
// the piece edges with small files.
inline constexpr std::size_t kScanChunk = std::size_t{64} << 10;

// The one signature of an open file: exactly one marker, well formed. The
// whole file is read, a piece at a time.
base::Result<Signature> ScanFile(int fd, std::size_t chunk = kScanChunk);

}  // namespace codesign
