// The lease engine's lifecycle: construction from the journal, the status
// record, start, the owner's operations (extend, end, handoff, recovery) and
// teardown. The monitoring tick and the lid pause are in engine_monitor.cpp.
#include "keepawake/engine/engine.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "keepawake/engine/recovery_rows.h"

namespace keepawake {

namespace {

constexpr std::chrono::seconds kRetryDelay{10};
constexpr std::size_t kSessionBytes = 16;

base::Result<std::string> NewSessionID() {
  unsigned char buf[kSessionBytes];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof buf);
  for (unsigned char b : buf) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

bool TrustedOwner(const Peer& p) { return p.Pre && p.UID != 0 && p.PID >= 2 && p.Start != 0; }

bool Contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

// A failed journal save that is published but unconfirmed: the new record is
// in place, so a restart may read it.
bool JournalPublished(const base::Error& err) { return atomicfile::IsPublished(err); }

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
  return fail(JournalPublished(err) ? Reason::kJournalDurabilityUnverified : why, std::move(err));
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
  if (!err.ok() && !JournalPublished(err)) return err;
  // Accepted, or published without confirmed durability: a restart may read
  // the copy, so it is the lease from now on.
  lease = std::move(copy);
  *adopted = true;
  if (!err.ok()) return fail(Reason::kJournalDurabilityUnverified, err);
  return {};
}

void Engine::beginLease() {
  lidKnown = false;
  unreadable = 0;
  manual = false;
}

// ---- start ----

StatusResult Engine::Start(const Peer& requester, const Config& config) {
  std::lock_guard lock(mu);
  if (!TrustedOwner(requester)) return result(requester, CodeError(code::kUntrustedOwner));
  if (base::Error err = config.Validate(); !err.ok()) return result(requester, err);
  if (lease) return result(requester, CodeError(code::kLeaseAlreadyExists));
  if (stopped) return result(requester, CodeError(code::kDaemonUnavailable));

  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) return result(requester, reading.error());
  power = *reading;
  // Never take over a sleep setting that is not the daemon's own.
  if (reading->SleepDisabled) return result(requester, CodeError(code::kPermanentModeOn));
  if (reading->Thermal >= 3) return result(requester, CodeError(code::kThermalCritical));
  if (reading->OnBattery()) {
    if (!reading->Percent) return result(requester, CodeError(code::kBatteryUnreadable));
    if (*reading->Percent < config.EndFloor)
      return result(requester, CodeError(code::kBatteryFloor));
  }
  base::Result<std::string> boot = host->BootID();
  if (!boot.ok() || boot->empty()) return result(requester, CodeError(code::kBootUnverified));
  base::Result<std::string> id = NewSessionID();
  if (!id.ok()) return result(requester, id.error());

  const base::Time start = now();
  const base::Time expiry = start.Add(std::chrono::seconds(config.Seconds));
  Lease fresh;
  fresh.ID = *id;
  fresh.Peer = requester;
  fresh.Boot = *boot;
  fresh.Started = start.Unix();
  fresh.Deadline = expiry.Unix();
  fresh.Config = config;
  fresh.Config.Apps = config.AppList();
  fresh.SleepPending = true;
  if (!host->PeerAlive(requester)) return result(requester, CodeError(code::kClientExited));

  bool adopted = false;
  base::Error err = saveCopy(std::move(fresh), &adopted);
  if (adopted) {
    expires = expiry;
    beginLease();
  }
  // Published without confirmed durability: sleep is left alone and the
  // ticks tear the lease down after the retry delay.
  if (!err.ok()) return result(requester, err);
  phase = Phase::kStarting;
  reason = Reason::kNone;

  // retryAt is left as it was, so the next tick normally undoes the start at once.
  auto unverified = [&](base::Error e) {
    phase = Phase::kRecoveryNeeded;
    reason = Reason::kStartUnverified;
    return result(requester, std::move(e));
  };
  if (base::Error set = host->SetSleep(true); !set.ok()) return unverified(set);
  base::Result<keepawake::Power> readback = host->Power();
  if (!readback.ok()) return unverified(readback.error());
  power = *readback;
  if (!readback->SleepDisabled) return unverified(CodeError(code::kSleepReadbackMismatch));

  lease->SleepPending = false;
  lease->SleepClaim = true;
  phase = Phase::kRunning;
  if (base::Error save_err = save(); !save_err.ok()) {
    // The confirmed claim is kept in memory; the journal may hold the pending one.
    phase = Phase::kRecoveryNeeded;
    reason =
        JournalPublished(save_err) ? Reason::kJournalDurabilityUnverified : Reason::kJournalFailed;
    return result(requester, save_err);
  }
  return result(requester, {});
}

// ---- the owner's operations ----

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

StatusResult Engine::PrepareHandoff(const Peer& requester, std::string_view session) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || requester.UID != lease->Peer.UID)
    return result(requester, CodeError(code::kStaleOwner));
  if (lease->HandoffPending) {
    // A prepared handoff is never replaced or repeated.
    if (!exactSuccessor(requester) && host->PeerAlive(lease->HandoffPeer))
      return result(requester, CodeError(code::kAnotherOwner));
    return result(requester, CodeError(code::kPermanentHandoffUnverified));
  }
  if (phase != Phase::kRunning || !unexpired(now()) || !host->PeerAlive(lease->Peer) ||
      !host->PeerAlive(requester))
    return result(requester, CodeError(code::kStaleOwner));
  Lease copy = *lease;
  copy.HandoffPending = true;
  copy.HandoffPeer = requester;
  bool adopted = false;
  base::Error err = saveCopy(std::move(copy), &adopted);
  return result(requester, err);
}

StatusResult Engine::AbortHandoff(const Peer& requester, std::string_view session) {
  std::lock_guard lock(mu);
  if (!sessionMatch(session) || !lease->HandoffPending || !exactSuccessor(requester))
    return result(requester, CodeError(code::kStaleOwner));
  Lease copy = *lease;
  copy.HandoffPending = false;
  copy.HandoffPeer = {};
  bool adopted = false;
  if (base::Error err = saveCopy(std::move(copy), &adopted); !err.ok())
    return result(requester, err);
  manual = false;
  if (phase == Phase::kRunning && unexpired(now()) && host->PeerAlive(lease->Peer))
    return result(requester, {});
  base::Error err = end(Reason::kHandoffCanceled);
  return result(requester, err);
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
  if (!err.ok()) {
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
    if (base::Error err = saveCopy(std::move(copy), &adopted); !err.ok())
      return result(requester, err);
  }
  manual = false;
  base::Error err = end(Reason::kUserRecovery);
  return result(requester, err);
}

// ---- teardown ----

base::Error Engine::end(Reason why) {
  phase = Phase::kEnding;
  reason = why;
  std::vector<base::Error> errs;
  errs.push_back(resume());
  errs.push_back(restoreLowPower());

  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) {
    errs.push_back(reading.error());
    return fail(Reason::kPowerUnverified, base::Error::Join(std::move(errs)));
  }
  keepawake::Power current = *reading;
  bool sleepFailed = false;
  auto collectSleep = [&](base::Error e) {
    sleepFailed = true;
    errs.push_back(std::move(e));
  };
  // Whose setting a disabled sleep is cannot be told while a claim is only
  // pending or a successor may already rely on it.
  if (lease->SleepPending && current.SleepDisabled) {
    errs.push_back(CodeError(code::kSleepOwnershipUnverified));
    manual = true;
  }
  if (lease->HandoffPending && current.SleepDisabled) {
    errs.push_back(CodeError(code::kPermanentHandoffUnverified));
    manual = true;
  }
  if (lease->SleepClaim && !lease->HandoffPending && current.SleepDisabled) {
    base::Error set = host->SetSleep(false);
    base::Result<keepawake::Power> readback = host->Power();
    if (readback.ok()) current = *readback;
    if (!set.ok())
      collectSleep(set);
    else if (!readback.ok())
      collectSleep(readback.error());
    else if (readback->SleepDisabled)
      collectSleep(CodeError(code::kSleepRestoreUnverified));
  }
  // Sleep that is enabled (by the daemon just now, or already by someone
  // else) releases the claims without a command.
  if (!sleepFailed && !current.SleepDisabled) {
    lease->SleepClaim = false;
    lease->SleepPending = false;
  }
  power = current;

  base::Error joined = base::Error::Join(errs);
  if (!joined.ok()) {
    const std::string& text = joined.message();
    if (!lease->SleepClaim && !lease->LowPowerClaim &&
        (Contains(text, code::kPauseUnverified) || Contains(text, code::kProcessTreeChanged) ||
         Contains(text, code::kLowPowerOwnershipUnverified)))
      manual = true;
    base::Error saveErr = save();
    if (!saveErr.ok()) {
      errs.push_back(saveErr);
      joined = base::Error::Join(errs);
    }
    if (manual) return fail(Reason::kManualRecoveryRequired, joined);
    const bool left = lease->SleepClaim || lease->SleepPending || lease->LowPowerClaim ||
                      lease->LowPowerPending || lease->HandoffPending || !lease->Frozen.empty();
    if (!saveErr.ok() && JournalPublished(saveErr))
      return fail(Reason::kJournalDurabilityUnverified, joined);
    if (!saveErr.ok() || left) return fail(Reason::kRecoveryFailed, joined);
    // Nothing remains to undo: the collected errors are moot.
  }

  // On failure the lease stays, even when the cleared record was published:
  // the old record may still come back, and clearing again is harmless.
  if (base::Error err = journal->Save(std::nullopt); !err.ok())
    return failSave(Reason::kJournalFailed, err);
  lease.reset();
  phase = Phase::kOff;
  rows.clear();
  return {};
}

base::Error Engine::restoreLowPower() {
  if (!lease->LowPowerClaim && !lease->LowPowerPending) return {};
  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) return reading.error();
  keepawake::Power latest = *reading;
  if (!latest.LowPower) return CodeError(code::kLowPowerUnreadable);
  if (*latest.LowPower) {
    // Only a confirmed switch is the daemon's to undo.
    if (!lease->LowPowerClaim) return CodeError(code::kLowPowerOwnershipUnverified);
    if (base::Error err = host->SetLowPower(false); !err.ok()) return err;
    base::Result<keepawake::Power> readback = host->Power();
    if (!readback.ok() || readback->LowPower != false)
      return CodeError(code::kLowPowerReadbackMismatch);
    latest = *readback;
  }
  power = latest;
  lease->LowPowerClaim = false;
  lease->LowPowerPending = false;
  return save();
}

}  // namespace keepawake
