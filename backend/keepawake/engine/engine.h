// The lease engine: owns the one lease and makes every change to the machine
// on its behalf, announcing each change in the journal before it is made.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "keepawake/engine/host.h"
#include "keepawake/engine/types.h"

namespace keepawake {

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

  // The steps below assume mu is held.
  keepawake::Snapshot snapshot(const Peer& requester);
  StatusResult result(const Peer& requester, base::Error err);
  base::Error fail(Reason why, base::Error err);
  // fail() for a journal write: a published but unconfirmed one is told apart.
  base::Error failSave(Reason why, base::Error err);
  base::Time now() const { return clock->Now(); }
  bool sessionMatch(std::string_view session) const;
  bool exactOwner(const Peer& requester) const;
  bool exactSuccessor(const Peer& requester) const;
  bool unexpired(const base::Time& at) const;
  // Saves the engine's lease as it stands (an in-place update).
  base::Error save();
  // Saves a changed copy; it becomes the lease when the journal accepted it,
  // or published it without confirming durability (then the lease fails).
  base::Error saveCopy(Lease copy, bool* adopted);
  void beginLease();

  base::Error end(Reason why);  // teardown
  base::Error restoreLowPower();
  base::Error claimLowPower();
  // A lid-close pause that waits for its readings, taken without the lock;
  // they count only while the lease and the lid state are still the ones
  // they were taken for.
  struct LidPause {
    std::string lease;       // the lease's ID
    std::uint64_t acts = 0;  // lidActs when the pause was decided
    Peer owner;
    bool docker = false;  // an app names the container runtime
  };
  struct PauseReadings {
    base::Result<std::vector<Process>> table;
    std::optional<bool> idle;  // no container runs for the owner; unknown when unset
    base::Error containerErr;
  };
  // Tick's steps under the lock; sets `waiting` when a pause needs readings.
  base::Error tick(std::optional<LidPause>* waiting);
  base::Error watchLid(const keepawake::Power& reading, std::optional<LidPause>* waiting);
  // Uses only the host (no engine state): called without the lock.
  PauseReadings readForPause(const LidPause& waiting);
  // Records the outcome of acting on the lid (closed: a pause).
  base::Error lidActed(bool closed, const base::Error& err);
  base::Error pause(PauseReadings readings);
  base::Error resume();

  std::mutex mu;
  std::shared_ptr<Host> host;
  std::shared_ptr<Journal> journal;
  std::shared_ptr<const base::Clock> clock;
  std::optional<Lease> lease;
  Phase phase = Phase::kOff;
  Reason reason = Reason::kNone;
  keepawake::Power power;
  std::vector<AppRow> rows;
  std::int64_t unreadable = 0;
  std::uint64_t revision = 0;
  std::optional<base::Time> expires;  // unknown after a restart
  bool lidKnown = false;
  bool lidClosed = false;
  std::uint64_t lidActs = 0;  // counts lid decisions and actions
  std::optional<base::Time> retryAt;
  bool manual = false;
  bool stopped = false;  // Stop ran: Start refuses
};

}  // namespace keepawake
