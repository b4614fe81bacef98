// Requirement texts: the forms that the peer checks build, nothing else.
//   identifier "<id>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
// optionally followed by
//    and info[CFBundleVersion] = "<version>"
// "anchor apple generic" stands for "installed by the administrator": a
// root-owned executable that no one else can write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/codesign/marker.h"

namespace codesign {

struct Requirement {
  std::string identifier;
  std::string team;
  std::optional<std::string> version;
  bool operator==(const Requirement&) const = default;
};

// The base requirement, built from plain texts (no quoting is applied).
std::string RequirementText(std::string_view identifier, std::string_view team);
// The clause appended for peers that must carry exactly this version.
std::string VersionClause(std::string_view version);

// Strict parse. The identifier is [A-Za-z0-9._-]+, the team a well-formed
// team identifier, the version [A-Za-z0-9.+-]+; anything else is invalid.
base::Result<Requirement> ParseRequirement(std::string_view text);

// No error when `sig` satisfies `req`.
base::Error Satisfies(const Signature& sig, const Requirement& req);

// Whether the process (pid, effective uid, start in microseconds since the
// epoch) runs a program that satisfies `req`.
base::Error CheckProcess(pid_t pid, std::uint32_t uid, std::uint64_t start, const Requirement& req);

}  // namespace codesign
