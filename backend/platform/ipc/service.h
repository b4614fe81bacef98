// Where the services live: the socket of service `name` is
// `<service directory>/<name>`. Internal to the transport.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace ipc {

// The socket path of a service; an error for a name that is not a single
// plain path element or a path too long for a local socket.
base::Result<std::string> ServiceSocketPath(std::string_view service_dir, std::string_view name);

struct BoundService {
  base::UniqueFd socket;  // listening, non-blocking
  base::UniqueFd dir;     // the service directory, as verified
  std::string name;
  std::string path;
  dev_t dev = 0;  // the socket file we created, to remove only that one
  ino_t ino = 0;
};

// Prepares the service directory (created 0755 when missing, root-owned when
// we are root; refused when it is a symbolic link, not a directory, writable
// by group or others, or owned by someone else), removes a stale socket file
// (anything else in its place is refused), binds, makes the socket 0666 and
// listens, all under a temporary name (`name`~), and only then gives the
// socket its name: a service that can be found accepts connections.
base::Result<BoundService> BindService(std::string_view service_dir, std::string_view name);

// Removes the socket file of `bound` if it is still the one we created.
void UnlinkService(const BoundService& bound);

}  // namespace ipc
