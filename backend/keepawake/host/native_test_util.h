// Helpers shared by the native tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/procfs.h"
#include "base/testing/child_process.h"

namespace keepawake::host::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr const char* kSleep = "/usr/bin/sleep";

// The start time of `pid` as the kernel tells it.
inline std::uint64_t StartOf(pid_t pid) {
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return 0;
  auto st = dir->Status();
  if (!st.Ok()) return 0;
  return base::ProcessStartMicros(*base::BootTimeSeconds(), st->start_ticks);
}

inline char StateOf(pid_t pid) {
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return '?';
  auto st = dir->Status();
  return st.Ok() ? st->state : '?';
}

// `sleep` run as `user` (root when 0), with extra environment.
inline base::testing::ChildProcess SpawnSleeper(uid_t user = kNobody,
                                                std::vector<std::string> env = {}) {
  base::testing::SpawnOptions opts;
  if (user != 0) opts.user = user;
  opts.env = std::move(env);
  opts.stdin_pipe = false;
  return base::testing::ChildProcess::Spawn({kSleep, "1000"}, opts);
}

}  // namespace keepawake::host::testing
