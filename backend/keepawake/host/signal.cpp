// Verified stop and resume of one process.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "keepawake/host/probes.h"
#include "keepawake/protocol/process_identity.h"

namespace keepawake::host {

namespace {

constexpr int kChecks = 20;
constexpr useconds_t kCheckPause = 5000;

// The /proc directory descriptor names the process itself, so the signal
// reaches the process that was verified or none at all, never a successor
// that reused its id.
bool SendTo(const MatchedProcess& proc, int sig) {
  return ::syscall(SYS_pidfd_send_signal, proc.dir.Fd(), sig, nullptr, 0) == 0;
}

}  // namespace

SignalOutcome SignalProcess(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                            std::string_view executable, bool stop) {
  using enum SignalOutcome;
  if (uid == 0) return kRefused;  // root-owned processes are never signalled
  auto proc = OpenMatching(pid, parent, uid, start);
  if (!proc) return kRefused;
  // A process that has meanwhile replaced its program is not the one meant.
  if (executable.empty()) return kRefused;
  auto exe = proc->dir.ExePath();
  if (!exe.Ok() || *exe != executable) return kRefused;

  const bool stopped = proc->status.Stopped();
  if (stop && stopped) return kAlreadyStopped;
  if (!stop && !stopped) return kDone;
  if (!SendTo(*proc, stop ? SIGSTOP : SIGCONT)) return kNotSent;

  for (int i = 0; i < kChecks; ++i) {
    auto now = Recheck(*proc, parent, uid);
    if (!now) return kGone;
    if (now->Stopped() == stop) return kDone;
    ::usleep(kCheckPause);
  }
  return kNoChange;
}

}  // namespace keepawake::host
