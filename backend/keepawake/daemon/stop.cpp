#include "keepawake/daemon/stop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "keepawake/daemon/engine_callbacks.h"
#include "keepawake/engine/lease_log.h"

namespace keepawake::daemon {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// How long the stop waits for its last push to reach the owner's connections.
constexpr std::chrono::milliseconds kFlushLimit{2000};

std::string Name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// One line, written at once: the process ends with _exit right after.
void Line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ';';
  text = "guard: " + text + "\n";
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Ends the lease, then the process. The service is left running meanwhile:
// its requests wait on the engine, and a start is refused once Stop ran.
[[noreturn]] void Stop(const StopTarget& target, int sig) {
  keepawake::engine::Engine* engine = target.Engine();
  if (!engine) {
    Line("stopped by " + Name(sig));
    ::_exit(0);
  }
  std::optional<keepawake::engine::Peer> owner;
  base::Error stopped = engine->Stop(owner);
  // The lease's own line first, so that the stop's line is the last one.
  keepawake::engine::ObserveLease(*engine);
  if (!stopped.Ok()) {
    Line("stopped by " + Name(sig) + ", but the lease could not be ended (" + stopped.Message() +
         "); the next start recovers it");
    ::_exit(1);
  }
  if (!owner) {
    Line("stopped by " + Name(sig));
  } else {
    // The owner learns that its lease ended cleanly, not just that the
    // connection went; a kill leaves it no such word.
    if (StatusPush* push = target.Push()) {
      notifyDaemonStatus(*push, *owner, {}, engine->Snapshot(*owner));
      (void)push->Flush(kFlushLimit);
    }
    Line("stopped by " + Name(sig) + "; the lease of uid " + std::to_string(owner->UID) + " pid " +
         std::to_string(owner->PID) + " ended and what it changed is undone");
  }
  ::_exit(0);
}

void Wait(const StopTarget& target) {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::thread([&target, sig] { Stop(target, sig); }).detach();
  while (sigwait(&set, &sig) != 0) {
  }
  Line("stopped at once by a second " + Name(sig) +
       "; a held lease is recovered at the next start");
  // The whole process at once, now: the first stop may be in the middle of
  // ending the lease, and a runtime that wraps _exit (a sanitizer's final
  // report) would let it go on meanwhile.
  ::syscall(SYS_exit_group, 1);
  ::_exit(1);
}

}  // namespace

StopTarget& HandleStopSignals() {
  static auto* target = new StopTarget();
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] { Wait(*target); }).detach();
  return *target;
}

}  // namespace keepawake::daemon
