#include "keepawake/protocol/process_identity.h"

#include <utility>

namespace keepawake {

namespace {

bool Matches(const base::ProcStatus& st, std::uint64_t start_us, std::int32_t parent,
             std::uint32_t uid, std::uint64_t start) {
  return st.tgid == st.pid && !st.Ended() && st.euid == uid && start_us == start &&
         (parent < 0 || st.ppid == parent);
}

}  // namespace

std::optional<std::uint64_t> StartOf(const base::ProcStatus& status) {
  auto boot = base::BootTimeSeconds();
  if (!boot.Ok()) return std::nullopt;
  return base::ProcessStartMicros(*boot, status.start_ticks);
}

base::Result<std::uint64_t> ProcessStart(pid_t pid) {
  if (pid <= 0) return base::Error::New("no such process");
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return dir.Error();
  auto st = dir->Status();
  if (!st.Ok()) return st.Error();
  if (st->tgid != pid || st->Ended()) return base::Error::New("no such process");
  auto boot = base::BootTimeSeconds();
  if (!boot.Ok()) return boot.Error();
  const std::uint64_t start = base::ProcessStartMicros(*boot, st->start_ticks);
  if (start == 0) return base::Error::New("no such process");
  return start;
}

std::optional<MatchedProcess> OpenMatching(pid_t pid, std::int32_t parent, std::uint32_t uid,
                                           std::uint64_t start) {
  if (pid < 2 || start == 0) return std::nullopt;
  auto dir = base::ProcDir::Open(pid);
  if (!dir.Ok()) return std::nullopt;
  auto st = dir->Status();
  if (!st.Ok()) return std::nullopt;
  auto start_us = StartOf(*st);
  if (!start_us || !Matches(*st, *start_us, parent, uid, start)) return std::nullopt;
  return MatchedProcess{std::move(*dir), std::move(*st), *start_us};
}

std::optional<base::ProcStatus> Recheck(const MatchedProcess& proc, std::int32_t parent,
                                        std::uint32_t uid) {
  auto st = proc.dir.Status();
  if (!st.Ok()) return std::nullopt;
  // The start ticks never change for one process; the boot time need not be re-read.
  if (st->start_ticks != proc.status.start_ticks ||
      !Matches(*st, proc.start, parent, uid, proc.start))
    return std::nullopt;
  return std::move(*st);
}

bool PeerAlive(pid_t pid, uid_t uid, std::uint64_t start) {
  return OpenMatching(pid, -1, uid, start).has_value();
}

std::optional<gid_t> PeerGid(pid_t pid, uid_t uid, std::uint64_t start) {
  auto proc = OpenMatching(pid, -1, uid, start);
  if (!proc) return std::nullopt;
  return proc->status.egid;
}

}  // namespace keepawake
