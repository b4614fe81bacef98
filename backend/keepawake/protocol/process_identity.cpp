#include "keepawake/protocol/process_identity.h"

#include <algorithm>
#include <cstring>

namespace keepawake::native {

namespace {

bool Matches(const base::ProcStatus& st, std::uint64_t start_us, std::int32_t parent,
             std::uint32_t uid, std::uint64_t start) {
  return st.tgid == st.pid && !st.Ended() && st.euid == uid && start_us == start &&
         (parent < 0 || st.ppid == parent);
}

}  // namespace

std::optional<std::uint64_t> StartOf(const base::ProcStatus& status) {
  auto boot = base::BootTimeSeconds();
  if (!boot.ok()) return std::nullopt;
  return base::ProcessStartMicros(*boot, status.start_ticks);
}

base::Result<std::uint64_t> ProcessStart(pid_t pid) {
  if (pid <= 0) return base::Error::New("no such process");
  auto dir = base::ProcDir::Open(pid);
  if (!dir.ok()) return dir.error();
  auto st = dir->Status();
  if (!st.ok()) return st.error();
  if (st->tgid != pid || st->Ended()) return base::Error::New("no such process");
  auto boot = base::BootTimeSeconds();
  if (!boot.ok()) return boot.error();
  const std::uint64_t start = base::ProcessStartMicros(*boot, st->start_ticks);
  if (start == 0) return base::Error::New("no such process");
  return start;
}

std::optional<MatchedProcess> OpenMatching(pid_t pid, std::int32_t parent, std::uint32_t uid,
                                           std::uint64_t start) {
  if (pid < 2 || start == 0) return std::nullopt;
  auto dir = base::ProcDir::Open(pid);
  if (!dir.ok()) return std::nullopt;
  auto st = dir->Status();
  if (!st.ok()) return std::nullopt;
  auto start_us = StartOf(*st);
  if (!start_us || !Matches(*st, *start_us, parent, uid, start)) return std::nullopt;
  return MatchedProcess{std::move(*dir), std::move(*st), *start_us};
}

std::optional<base::ProcStatus> Recheck(const MatchedProcess& proc, std::int32_t parent,
                                        std::uint32_t uid) {
  auto st = proc.dir.Status();
  if (!st.ok()) return std::nullopt;
  // The start ticks never change for one process; the boot time need not be re-read.
  if (st->start_ticks != proc.status.start_ticks ||
      !Matches(*st, proc.start, parent, uid, proc.start))
    return std::nullopt;
  return std::move(*st);
}

}  // namespace keepawake::native

extern "C" int32_t quorGuardProcessMatches(int32_t pid, int32_t parent, uint32_t uid,
                                           uint64_t start, QuorGuardProcessRecord* record) {
  auto proc = keepawake::native::OpenMatching(pid, parent, uid, start);
  if (!proc) return 0;
  if (record) {
    *record = QuorGuardProcessRecord{};
    record->ppid = proc->status.ppid;
    record->uid = proc->status.euid;
    record->gid = proc->status.egid;
    record->start = proc->start;
    record->stopped = proc->status.Stopped() ? 1 : 0;
    std::size_t n = std::min(proc->status.comm.size(), sizeof record->name - 1);
    std::memcpy(record->name, proc->status.comm.data(), n);
  }
  return 1;
}

extern "C" int32_t quorGuardPeerAlive(int32_t pid, uint32_t uid, uint64_t start) {
  return keepawake::native::OpenMatching(pid, -1, uid, start) ? 1 : 0;
}

extern "C" int64_t quorGuardPeerGID(int32_t pid, uint32_t uid, uint64_t start) {
  auto proc = keepawake::native::OpenMatching(pid, -1, uid, start);
  return proc ? static_cast<int64_t>(proc->status.egid) : -1;
}

extern "C" uint64_t quorGuardProcessStart(int32_t pid) {
  auto start = keepawake::native::ProcessStart(pid);
  return start.ok() ? *start : 0;
}
