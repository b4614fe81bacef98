// Who is at the other end of a local connection, as the kernel saw it when
// the connection was made.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/fd.h"
#include "base/result.h"

namespace ipc {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // The peer process itself (a pidfd); null when the kernel cannot give one,
  // an empty descriptor when the process had already exited.
  std::shared_ptr<const base::UniqueFd> process;

  // True while the process that made the connection still runs. A judgement
  // of the peer read through procfs by `pid` stands only if this is still
  // true after it: while that process lives, its id cannot name another.
  bool StillRunning() const;
};

// The credentials of the peer of a connected local socket.
base::Result<PeerCredentials> ReadPeerCredentials(int fd);

}  // namespace ipc
