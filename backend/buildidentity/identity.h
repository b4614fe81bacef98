// Which build is running: the identity record, the marker the build system
// writes into the program, and its strict validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace buildidentity {

struct Identity {
  std::int64_t SchemaVersion = 0;
  std::string Product;
  std::string AppVersion;
  std::string BuildID;
  std::string SourceRepo;
  std::string SourceRef;
  std::string SourceCommitSHA;
  bool SourceDirty = false;
  std::string Target;
  std::string SentryRelease;
  std::string SentryDist;
  bool RemoteReportingReady = false;

  bool operator==(const Identity&) const = default;
};

// The program's identity for `version`; the fallback identity when the
// program's marker is missing, invalid or made for another version.
Identity Snapshot(std::string_view version);
// Snapshot over a given marker text instead of the program's own.
Identity SnapshotOf(std::string_view marker, std::string_view version);

// Parses and validates a marker; on failure the identity is empty.
base::Result<Identity> ParseMarker(std::string_view marker);

bool IsKnown(const Identity& id);

// "<product>@<version>", both trimmed of surrounding white space.
std::string Release(std::string_view product, std::string_view version);

// The target triple of this program's platform, or "<os>/<arch>" for a
// platform without one (for example "linux/amd64").
std::string RuntimeTarget();

// Compact JSON, keys in field order; the commit, target and dist are left
// out when empty.
std::string ToJSON(const Identity& id);

}  // namespace buildidentity
