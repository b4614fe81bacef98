// The container activity probe: whether the lease owner's container engine
// runs no containers, asked of the runtime's tool under the owner's identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "keepawake/engine/types.h"

namespace keepawake::host {

struct DockerProbeSetup {
  std::string program;  // the runtime's command-line tool
  std::string dir;      // an empty directory to run it from
  // The group of that exact process; none when it cannot be verified.
  std::function<std::optional<gid_t>(pid_t pid, uid_t uid, std::uint64_t start)> peer_gid;
};

inline constexpr std::size_t kDockerReplyLimit = 1024;

// True when the tool verifiably lists no running container, false when it
// lists any; "container-status-unverified" when it could not tell (or the
// peer is root, or this process is not), "owner-unverified" when the peer's
// group cannot be read. Never runs the tool as root.
base::Result<bool> DockerIdle(const DockerProbeSetup& setup, const engine::Peer& peer);

}  // namespace keepawake::host
