// The signature of a program: the marker in its executable file, counted
// only when only the administrator could have put the file there.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/result.h"
#include "platform/codesign/marker.h"

namespace codesign {

// An open executable: a regular file owned by root that no one else may
// write (no group or other write bit), carrying exactly one marker. The file
// is judged through the descriptor, never by a path.
base::Result<Signature> ReadExecutableSignature(int fd);

// The running program's own signature, from /proc/self/exe.
base::Result<Signature> ReadOwnSignature();

// The signature of the process `pid`, which must still be the process with
// effective user `uid` that started at `start` (microseconds since the epoch).
base::Result<Signature> ReadProcessSignature(pid_t pid, std::uint32_t uid, std::uint64_t start);

// A well-formed team identifier: ten characters A-Z or 0-9.
bool IsTeamIdentifier(std::string_view team);

}  // namespace codesign
