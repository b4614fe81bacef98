// The lease engine: owns the one lease and makes every change to the machine
// on its behalf, announcing each change in the journal before it is made.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "keepawake/engine/host.h"
#include "keepawake/engine/types.h"

namespace keepawake::engine {

// What the daemon's log tells of the lease: read without counting a revision.
struct LeaseView {
  bool held = false;  // a lease exists
  Phase phase = Phase::kNone;
  Reason reason = Reason::kNone;
  Peer peer;                  // the owner, when held
  std::int64_t deadline = 0;  // seconds since the epoch, when held
};

// An operation's status, computed for its requester, and its error.
struct StatusResult {
  keepawake::Snapshot status;
  base::Error error;
};

class Engine {
 public:
  // Loads the journal; a journalled lease puts the engine into
  // "recovery-needed" so that the first tick undoes what it recorded.
  // A null clock means the system clock.
  static base::Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<Host> host,
                                                         std::shared_ptr<Journal> journal,
                                                         std::shared_ptr<const base::Clock> clock);

  // Every public operation holds the engine's mutex from entry to return,
  // except that Tick releases it while it reads the process table for a
  // lid-close pause (see engine_monitor.cpp).
  keepawake::Snapshot Snapshot(const Peer& requester);
  // The lease's owner, if there is a lease.
  std::optional<Peer> LeasePeer();

  StatusResult Start(const Peer& requester, const Config& config);
  StatusResult Extend(const Peer& requester, std::string_view session, std::int64_t seconds);
  StatusResult End(const Peer& requester, std::string_view session);
  base::Error Disconnected(const Peer& peer, std::span<const std::string> sessions);
  StatusResult PrepareHandoff(const Peer& requester, std::string_view session);
  StatusResult Handoff(const Peer& requester, std::string_view session, bool enabled);
  StatusResult AbortHandoff(const Peer& requester, std::string_view session);
  StatusResult Recover(const Peer& requester, std::string_view session);
  base::Error Tick();
  // The orderly stop of the daemon: a lease ends as its owner's End would end
  // it (reason "daemon-stopped"), and no lease starts afterwards. `owner` is
  // set to the owner of the lease there was.
  base::Error Stop(std::optional<Peer>& owner);
  LeaseView View();

 private:
  Engine(std::shared_ptr<Host> host, std::shared_ptr<Journal> journal,
         std::shared_ptr<const base::Clock> clock);

  // The steps below run with mu_ held, unless they say otherwise.
  keepawake::Snapshot SnapshotLocked(const Peer& requester) REQUIRES(mu_);
  StatusResult ResultFor(const Peer& requester, base::Error err) REQUIRES(mu_);
  base::Error Fail(Reason why, base::Error err) REQUIRES(mu_);
  // Fail() for a journal write: a published but unconfirmed one is told apart.
  base::Error FailSave(Reason why, base::Error err) REQUIRES(mu_);
  base::Time Now() const { return clock_->Now(); }
  bool SessionMatch(std::string_view session) const REQUIRES(mu_);
  bool ExactOwner(const Peer& requester) const REQUIRES(mu_);
  bool ExactSuccessor(const Peer& requester) const REQUIRES(mu_);
  bool Unexpired(const base::Time& at) const REQUIRES(mu_);
  // Saves the engine's lease as it stands (an in-place update).
  base::Error Save() REQUIRES(mu_);
  // Saves a changed copy; it becomes the lease when the journal accepted it,
  // or published it without confirming durability (then the lease fails).
  base::Error SaveCopy(Lease copy, bool* adopted) REQUIRES(mu_);
  void BeginLease() REQUIRES(mu_);
  // The host's inhibitor follows the lease's confirmed sleep claim: taken
  // when Start confirmed the claim (`begin`), renewed when the deadline of a
  // lease that holds it moves, dropped as soon as the claim is gone.
  void FollowClaim(bool begin = false) REQUIRES(mu_);

  base::Error Teardown(Reason why) REQUIRES(mu_);
  base::Error restoreLowPower() REQUIRES(mu_);
  base::Error ClaimLowPower() REQUIRES(mu_);
  // A lid-close pause that waits for its readings, taken without the lock;
  // they count only while the lease and the lid state are still the ones
  // they were taken for.
  struct LidPause {
    std::string lease;       // the lease's ID
    std::uint64_t acts = 0;  // lid_acts_ when the pause was decided
    Peer owner;
    bool docker = false;  // an app names the container runtime
  };
  struct PauseReadings {
    base::Result<std::vector<Process>> table;
    std::optional<bool> idle;  // no container runs for the owner; unknown when unset
    base::Error container_err;
  };
  // Tick's steps under the lock; sets `waiting` when a pause needs readings.
  base::Error TickLocked(std::optional<LidPause>* waiting) REQUIRES(mu_);
  base::Error WatchLid(const keepawake::Power& reading, std::optional<LidPause>* waiting)
      REQUIRES(mu_);
  // Uses only the host (no engine state): called without the lock.
  PauseReadings ReadForPause(const LidPause& waiting) EXCLUDES(mu_);
  // Records the outcome of acting on the lid (closed: a pause).
  base::Error LidActed(bool closed, const base::Error& err) REQUIRES(mu_);
  base::Error Pause(PauseReadings readings) REQUIRES(mu_);
  base::Error Resume() REQUIRES(mu_);

  base::Mutex mu_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<const base::Clock> clock_;
  std::optional<Lease> lease_ GUARDED_BY(mu_);
  Phase phase_ GUARDED_BY(mu_) = Phase::kOff;
  Reason reason_ GUARDED_BY(mu_) = Reason::kNone;
  keepawake::Power power_ GUARDED_BY(mu_);
  std::vector<AppRow> rows_ GUARDED_BY(mu_);
  std::int64_t unreadable_ GUARDED_BY(mu_) = 0;
  std::uint64_t revision_ GUARDED_BY(mu_) = 0;
  std::optional<base::Time> expires_ GUARDED_BY(mu_);  // unknown after a restart
  bool lidKnown GUARDED_BY(mu_) = false;
  bool lidClosed GUARDED_BY(mu_) = false;
  std::uint64_t lid_acts_ GUARDED_BY(mu_) = 0;  // counts lid decisions and actions
  std::optional<base::Time> retryAt GUARDED_BY(mu_);
  bool manual_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;                   // Stop ran: Start refuses
  std::optional<std::int64_t> inhibited_ GUARDED_BY(mu_);  // the deadline shown, while shown
};

}  // namespace keepawake::engine
