// Pause planning: which process trees of the configured applications may be
// stopped, and which software is never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keepawake/engine/types.h"

namespace keepawake::engine {

inline constexpr std::size_t kMaxProcessTable = 4096;

// Terminals, editors and coding tools, browsers, VPNs, databases,
// conferencing and password tools, the system's own applications and this
// product. The empty text is not protected.
bool ProtectedBundle(std::string_view bundle);

// A web-link handler, a protected bundle, or, without a bundle, an
// executable that is not an absolute path or whose name is protected.
bool ProtectedProcess(const Process& process);

struct PausePlan {
  std::vector<Process> processes;  // to stop, in table order
  std::vector<AppRow> rows;        // one per configured app, in order
};

// The text names the container runtime (in any letter case).
bool NamesDocker(std::string_view text);

// `idle`: whether no container runs for the owner; nullopt when unknown.
PausePlan PlanPause(const std::vector<Process>& table, const Peer& owner,
                    const std::vector<std::string>& apps, std::optional<bool> idle);

}  // namespace keepawake::engine
