// Engine core: construction from the journal, the status record, the shared
// failure step and checks, and the small owner operations.
#include "keepawake/engine/engine.h"

#include <chrono>

#include "keepawake/engine/journal_published.h"
#include "keepawake/engine/recovery_rows.h"

namespace keepawake {

namespace {
constexpr std::chrono::seconds kRetryDelay{10};
}  // namespace

Engine::Engine(std::shared_ptr<Host> h, std::shared_ptr<Journal> j,
               std::shared_ptr<const base::Clock> c)
    : host(std::move(h)), journal(std::move(j)), clock(std::move(c)) {
  if (!clock) clock = base::DefaultClock();
}

base::Result<std::unique_ptr<Engine>> Engine::NewEngine(std::shared_ptr<Host> host,
                                                        std::shared_ptr<Journal> journal,
                                                        std::shared_ptr<const base::Clock> clock) {
  if (!host || !journal) return base::Error::New("engine needs a host and a journal");
  base::Result<std::optional<Lease>> loaded = journal->Load();
  if (!loaded.ok()) return loaded.error();
  std::unique_ptr<Engine> e(new Engine(std::move(host), std::move(journal), std::move(clock)));
  if (loaded->has_value()) {
    // expires, retryAt and manual stay unset: the first tick tears down.
    e->lease = std::move(**loaded);
    e->phase = Phase::kRecoveryNeeded;
    e->reason = Reason::kHelperRestarted;
    e->rows = restartRows(*e->lease);
  }
  return e;
}

keepawake::Snapshot Engine::Snapshot(const Peer& requester) {
  std::lock_guard lock(mu);
  return snapshot(requester);
}

std::optional<Peer> Engine::LeasePeer() {
  std::lock_guard lock(mu);
  if (!lease) return std::nullopt;
  return lease->Peer;
}

base::Error Engine::Stop(std::optional<Peer>& owner) {
  std::lock_guard lock(mu);
  stopped = true;
  owner.reset();
  if (!lease) return {};
  owner = lease->Peer;
  return end(Reason::kDaemonStopped);
}

LeaseView Engine::View() {
  std::lock_guard lock(mu);
  LeaseView v;
  v.phase = phase;
  v.reason = reason;
  if (lease) {
    v.held = true;
    v.peer = lease->Peer;
    v.deadline = lease->Deadline;
  }
  return v;
}

keepawake::Snapshot Engine::snapshot(const Peer& requester) {
  keepawake::Snapshot s;
  s.Revision = ++revision;
  s.Supported = true;
  s.Network = "not-enabled";
  s.Phase = phase;
  s.Reason = reason;
  s.Power = power;
  s.Apps = rows;
  if (!lease) return s;
  if (requester.UID != lease->Peer.UID) {
    s.Phase = Phase::kError;
    s.Reason = Reason::kAnotherOwner;
    s.Apps.clear();
    return s;
  }
  s.SessionID = lease->ID;
  s.Owned = exactOwner(requester);
  if (!s.Owned && phase == Phase::kRunning) s.Reason = Reason::kAnotherOwner;
  s.Deadline = lease->Deadline;
  s.SleepManaged = lease->SleepClaim;
  if (expires) {
    const base::Duration left = expires->Sub(now());
    s.Remaining = left < std::chrono::seconds(1)
                      ? 0
                      : std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  if (lease->Config.Hotspot) s.Network = "configured";
  return s;
}

StatusResult Engine::result(const Peer& requester, base::Error err) {
  return {snapshot(requester), std::move(err)};
}

base::Error Engine::fail(Reason why, base::Error err) {
  phase = Phase::kRecoveryNeeded;
  reason = why;
  retryAt = now().Add(kRetryDelay);
  return err;
}

base::Error Engine::failSave(Reason why, base::Error err) {
  return fail(journalPublished(err) ? Reason::kJournalDurabilityUnverified : why, std::move(err));
}

bool Engine::sessionMatch(std::string_view session) const {
  return lease && !session.empty() && session == lease->ID;
}

bool Engine::exactOwner(const Peer& requester) const { return lease && requester == lease->Peer; }

bool Engine::exactSuccessor(const Peer& requester) const {
  return lease && requester == lease->HandoffPeer;
}

bool Engine::unexpired(const base::Time& at) const { return expires && at.Before(*expires); }

base::Error Engine::save() { return journal->Save(lease); }

base::Error Engine::saveCopy(Lease copy, bool* adopted) {
  *adopted = false;
  base::Error err = journal->Save(copy);
  if (err && !journalPublished(err)) return err;
  // Accepted, or published without confirmed durability: a restart may read
  // the copy, so it is the lease from now on.
  lease = std::move(copy);
  *adopted = true;
  if (err) return fail(Reason::kJournalDurabilityUnverified, err);
  return {};
}

void Engine::beginLease() {
  lidKnown = false;
  unreadable = 0;
  manual = false;
}

StatusResult Engine::Extend(const Peer& requester, std::string_view session, std::int64_t seconds) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || !exactOwner(requester))
    return result(requester, CodeError(code::kStaleOwner));
  if (phase != Phase::kRunning || seconds < kMinLeaseSeconds || seconds > kMaxLeaseSeconds)
    return result(requester, CodeError(code::kInvalidExtension));
  if (!unexpired(now())) return result(requester, CodeError(code::kLeaseExpired));
  const base::Time newExpiry = expires->Add(std::chrono::seconds(seconds));
  if (newExpiry.Sub(now()) > std::chrono::seconds(kMaxLeaseSeconds))
    return result(requester, CodeError(code::kInvalidExtension));
  // The journalled deadline is wall time now plus the monotonic time left.
  const base::Time t = now();
  Lease copy = *lease;
  copy.Started = t.Unix();
  copy.Deadline = t.Add(newExpiry.Sub(t)).Unix();
  bool adopted = false;
  base::Error err = saveCopy(std::move(copy), &adopted);
  if (adopted) expires = newExpiry;
  return result(requester, err);
}

StatusResult Engine::End(const Peer& requester, std::string_view session) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || !exactOwner(requester))
    return result(requester, CodeError(code::kStaleOwner));
  base::Error err = end(Reason::kUserEnded);
  return result(requester, err);
}

base::Error Engine::Disconnected(const Peer& peer, std::span<const std::string> sessions) {
  std::lock_guard lock(mu);
  if (!lease || !exactOwner(peer)) return {};
  // Only the connection that started the lease ends it by going away.
  if (!sessions.empty() && (sessions.front().empty() || sessions.front() != lease->ID)) return {};
  return end(Reason::kClientExited);
}

StatusResult Engine::Handoff(const Peer& requester, std::string_view session, bool enabled) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session)) return result(requester, CodeError(code::kStaleOwner));
  if (requester.UID != lease->Peer.UID) return result(requester, CodeError(code::kAnotherOwner));
  if (!lease->HandoffPending) return result(requester, CodeError(code::kHandoffNotPrepared));
  if (!exactSuccessor(requester)) return result(requester, CodeError(code::kAnotherOwner));
  if (auto* cache = dynamic_cast<PowerInvalidator*>(host.get())) cache->InvalidatePower();
  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) return result(requester, reading.error());
  if (reading->SleepDisabled != enabled)
    return result(requester, CodeError(code::kSleepReadbackMismatch));
  Lease copy = *lease;
  copy.SleepClaim = false;
  copy.SleepPending = false;
  copy.HandoffPending = false;
  copy.HandoffPeer = {};
  bool adopted = false;
  base::Error err = saveCopy(std::move(copy), &adopted);
  if (err) {
    if (adopted) power = *reading;
    return result(requester, err);
  }
  // The claim is released, so teardown leaves sleep as the successor has it.
  err = end(Reason::kManualHandoff);
  return result(requester, err);
}

StatusResult Engine::Recover(const Peer& requester, std::string_view session) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || requester.UID != lease->Peer.UID)
    return result(requester, CodeError(code::kStaleOwner));
  if (phase != Phase::kRecoveryNeeded && !exactOwner(requester) && host->PeerAlive(lease->Peer))
    return result(requester, CodeError(code::kAnotherOwner));
  if (lease->HandoffPending) {
    if (!exactSuccessor(requester) && host->PeerAlive(lease->HandoffPeer))
      return result(requester, CodeError(code::kAnotherOwner));
    // Cleared first: while a handoff is pending, teardown keeps sleep disabled.
    Lease copy = *lease;
    copy.HandoffPending = false;
    copy.HandoffPeer = {};
    bool adopted = false;
    if (base::Error err = saveCopy(std::move(copy), &adopted)) return result(requester, err);
  }
  manual = false;
  base::Error err = end(Reason::kUserRecovery);
  return result(requester, err);
}

}  // namespace keepawake
