#include "platform/ipc/peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

namespace ipc {

namespace {
// SO_PEERPIDFD (Linux 6.5); older C library headers lack the name.
constexpr int kSoPeerPidfd = 77;
}  // namespace

bool PeerCredentials::StillRunning() const {
  if (pid <= 0) return false;  // a peer outside our process-id namespace
  if (process) {
    if (!process->Valid()) return false;  // it was gone when we asked
    // A pidfd becomes readable once its process has exited.
    pollfd p{process->Get(), POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
  }
  // Without a pidfd the best we have is whether the id is in use at all.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

base::Result<PeerCredentials> ReadPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Errno(errno, "getsockopt SO_PEERCRED");
  PeerCredentials peer;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  int pidfd = -1;
  len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &len) == 0 && pidfd >= 0) {
    peer.process = std::make_shared<const base::UniqueFd>(pidfd);
  } else if (errno == ESRCH) {
    // Already gone: a later look at its id could see another process.
    peer.process = std::make_shared<const base::UniqueFd>();
  }
  return peer;
}

}  // namespace ipc
