/*
 * Turns the tool's listing into a yes or no. Refusals that need no lookup come first, then the
 * group lookup ties the peer to one exact process, and only then does a child run with that user
 * and group.
 */
#include "keepawake/host/docker.h"

#include <unistd.h>

#include <chrono>
#include <limits>

#include "base/ascii.h"
#include "base/context.h"
#include "keepawake/host/native_environment.h"
#include "sysproc/sysproc.h"

namespace keepawake::host {

namespace {

constexpr auto kDockerLimit = std::chrono::seconds(3);

base::Error Unverified(base::Error cause = {}) {
  return base::Error::Wrapped(std::string(code::kContainerStatusUnverified), std::move(cause));
}

}  // namespace

base::Result<bool> DockerIdle(const DockerProbeSetup& setup, const engine::Peer& peer) {
  if (::geteuid() != 0 || peer.UID == 0) return Unverified();
  // The upper bound keeps the cast below from wrapping to some other process's id.
  if (peer.PID < 2 || peer.PID > std::numeric_limits<pid_t>::max() || !setup.peer_gid)
    return CodeError("owner-unverified");
  const std::optional<gid_t> gid =
      setup.peer_gid(static_cast<pid_t>(peer.PID), peer.UID, peer.Start);
  if (!gid) return CodeError("owner-unverified");

  sysproc::Capture reply(kDockerReplyLimit);  // the dockerReply
  sysproc::Command cmd = sysproc::CommandContext(base::Context::WithTimeout(kDockerLimit),
                                                 setup.program, {"ps", "--quiet"});
  cmd.env = DockerProbeEnv();
  cmd.dir = setup.dir;
  cmd.credentials = sysproc::Credentials{static_cast<uid_t>(peer.UID), *gid, {*gid}};
  cmd.stdout_sink = &reply;
  if (base::Error err = cmd.Run(); !err.Ok()) return Unverified(err);
  if (reply.Truncated()) return Unverified();

  // Only a complete reply from a successful run gets here. A lone newline still counts as idle,
  // while the first character of a container id ends the scan with false.
  for (char c : reply.Data())
    if (!base::IsAsciiSpace(c)) return false;
  return true;
}

}  // namespace keepawake::host
