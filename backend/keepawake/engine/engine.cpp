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

namespace keepawake::engine {

namespace {

constexpr std::chrono::seconds kRetryDelay{10};
constexpr std::size_t kSessionBytes = 16;

// Returns 16 random bytes as 32 lower-case hex digits, high half of each byte first: 0xAF becomes
// "af".
base::Result<std::string> NewSessionID() {
  unsigned char buf[kSessionBytes];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `got`
  // until the buffer is full.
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

// Refuses root, pids 0 and 1, and a peer with a zero Start. Only Start asks this; the later
// operations compare against the peer recorded then.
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
    : host_(std::move(h)), journal_(std::move(j)), clock_(std::move(c)) {
  if (!clock_) clock_ = base::DefaultClock();
}

// A journal that cannot be read yields no engine at all, rather than one that has forgotten a
// lease still to be undone.
base::Result<std::unique_ptr<Engine>> Engine::NewEngine(std::shared_ptr<Host> host,
                                                        std::shared_ptr<Journal> journal,
                                                        std::shared_ptr<const base::Clock> clock) {
  if (!host || !journal) return base::Error::New("engine needs a host and a journal");
  base::Result<std::optional<Lease>> loaded = journal->Load();
  if (!loaded.Ok()) return loaded.Error();
  std::unique_ptr<Engine> e(new Engine(std::move(host), std::move(journal), std::move(clock)));
  if (loaded->has_value()) {
    // Nobody else sees the engine yet; the lock keeps the one rule for its state.
    base::MutexLock lock(e->mu_);
    // expires, retryAt and manual stay unset: the first tick tears down.
    e->lease_ = std::move(**loaded);
    // A lease from an earlier process is never run on, only undone. While it is here Start is
    // refused, and this phase lets any process of the same user call Recover.
    e->phase_ = Phase::kRecoveryNeeded;
    e->reason_ = Reason::kHelperRestarted;
    e->rows_ = RestartRows(*e->lease_);
  }
  return e;
}

keepawake::Snapshot Engine::Snapshot(const Peer& requester) {
  base::MutexLock lock(mu_);
  return SnapshotLocked(requester);
}

std::optional<Peer> Engine::LeasePeer() {
  base::MutexLock lock(mu_);
  if (!lease_) return std::nullopt;
  return lease_->Peer;
}

// Sets stopped_ and tears down under one lock, so a Start that was waiting finds the flag set.
// `owner` is filled in even when the teardown fails, and stays empty when there was no lease.
base::Error Engine::Stop(std::optional<Peer>& owner) {
  base::MutexLock lock(mu_);
  stopped_ = true;
  owner.reset();
  if (!lease_) return {};
  owner = lease_->Peer;
  return Teardown(Reason::kDaemonStopped);
}

// Unlike Snapshot, this leaves the revision alone.
LeaseView Engine::View() {
  base::MutexLock lock(mu_);
  LeaseView v;
  v.phase = phase_;
  v.reason = reason_;
  if (lease_) {
    v.held = true;
    v.peer = lease_->Peer;
    v.deadline = lease_->Deadline;
  }
  return v;
}

// Builds the status as one requester may see it: the full lease for its user, a bare refusal for
// others. Needs mu_ held.
keepawake::Snapshot Engine::SnapshotLocked(const Peer& requester) {
  keepawake::Snapshot s;
  // Each snapshot takes a new number even if nothing else changed, which is why dispatch leaves
  // the revision out when it compares two.
  s.Revision = ++revision_;
  s.Supported = true;
  s.Network = "not-enabled";
  s.Phase = phase_;
  s.Reason = reason_;
  s.Power = power_;
  s.Apps = rows_;
  if (!lease_) return s;
  // Another user learns only that someone holds a lease: the app rows are cleared and the session,
  // deadline and time left are never filled in.
  if (requester.UID != lease_->Peer.UID) {
    s.Phase = Phase::kError;
    s.Reason = Reason::kAnotherOwner;
    s.Apps.clear();
    return s;
  }
  s.SessionID = lease_->ID;
  s.Owned = ExactOwner(requester);
  // Another process of the same user still sees the running lease in full, but with the reason
  // that it is not the owner.
  if (!s.Owned && phase_ == Phase::kRunning) s.Reason = Reason::kAnotherOwner;
  s.Deadline = lease_->Deadline;
  s.SleepManaged = lease_->SleepClaim;
  if (expires_) {
    // Whole seconds, rounded down and never negative: 1.9 s left gives 1, while 0.4 s left or 5 s
    // overdue gives 0.
    const base::Duration left = expires_->Sub(Now());
    s.Remaining = left < std::chrono::seconds(1)
                      ? 0
                      : std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  if (lease_->Config.Hotspot) s.Network = "configured";
  return s;
}

// The snapshot is taken here, after the operation, so the reply shows the state that the operation
// left, also when it failed.
StatusResult Engine::ResultFor(const Peer& requester, base::Error err) {
  return {SnapshotLocked(requester), std::move(err)};
}

// Marks the lease as needing recovery and sets the time of the next try. The lease itself stays,
// and the error comes back unchanged so that callers can return it directly.
base::Error Engine::Fail(Reason why, base::Error err) {
  phase_ = Phase::kRecoveryNeeded;
  reason_ = why;
  retryAt = Now().Add(kRetryDelay);
  return err;
}

base::Error Engine::FailSave(Reason why, base::Error err) {
  return Fail(JournalPublished(err) ? Reason::kJournalDurabilityUnverified : why, std::move(err));
}

// True also means that lease_ is set; the operations below rely on this when they dereference it
// right after the check.
bool Engine::SessionMatch(std::string_view session) const {
  return lease_ && !session.empty() && session == lease_->ID;
}

bool Engine::ExactOwner(const Peer& requester) const { return lease_ && requester == lease_->Peer; }

// Without a prepared handoff HandoffPeer is an empty peer, so the callers here check
// HandoffPending first.
bool Engine::ExactSuccessor(const Peer& requester) const {
  return lease_ && requester == lease_->HandoffPeer;
}

// False at the exact moment of expiry, and false for a lease loaded from the journal, which has no
// expires_.
bool Engine::Unexpired(const base::Time& at) const { return expires_ && at.Before(*expires_); }

// Writes lease_ as it already stands in memory: if the save fails, the change in memory remains.
// SaveCopy is for changes that must not outlive a refused save.
base::Error Engine::Save() { return journal_->Save(lease_); }

// Three outcomes: saved (Ok, adopted), published but unconfirmed (an error, yet adopted), and
// refused (an error, lease_ untouched). Callers that keep state beside the lease must therefore go
// by `adopted`, not by the error.
base::Error Engine::SaveCopy(Lease copy, bool* adopted) {
  *adopted = false;
  base::Error err = journal_->Save(copy);
  if (!err.Ok() && !JournalPublished(err)) return err;
  // Accepted, or published without confirmed durability: a restart may read
  // the copy, so it is the lease from now on.
  lease_ = std::move(copy);
  *adopted = true;
  if (!err.Ok()) return Fail(Reason::kJournalDurabilityUnverified, err);
  return {};
}

// Clears what the previous lease left behind; a leftover manual_ would turn this lease's first
// failed teardown into a manual recovery.
void Engine::BeginLease() {
  lidKnown = false;
  unreadable_ = 0;
  manual_ = false;
}

// Brings the host's inhibitor into line with the lease; call it after SleepClaim or Deadline
// changes. inhibited_ holds the deadline last handed to the host: when an extension moves it from
// 1000 to 1300 the two differ and Inhibit runs again, otherwise nothing happens.
void Engine::FollowClaim(bool begin) {
  if (!lease_ || !lease_->SleepClaim) {
    if (inhibited_) host_->Uninhibit();
    inhibited_.reset();
    return;
  }
  // A lease found in the journal is only undone: it takes none.
  if ((begin || inhibited_) && inhibited_ != lease_->Deadline) {
    host_->Inhibit(lease_->Peer, lease_->Deadline);
    inhibited_ = lease_->Deadline;
  }
}

// ---- start ----

StatusResult Engine::Start(const Peer& requester, const Config& config) {
  // Works in two journalled steps: the lease is saved with the sleep change pending, sleep is
  // disabled and read back, and only then is the claim saved. Every refusal before the first save
  // leaves no lease behind.
  base::MutexLock lock(mu_);
  if (!TrustedOwner(requester)) return ResultFor(requester, CodeError(code::kUntrustedOwner));
  if (base::Error err = config.Validate(); !err.Ok()) return ResultFor(requester, err);
  if (lease_) return ResultFor(requester, CodeError(code::kLeaseAlreadyExists));
  if (stopped_) return ResultFor(requester, CodeError(code::kDaemonUnavailable));

  base::Result<keepawake::Power> reading = host_->Power();
  if (!reading.Ok()) return ResultFor(requester, reading.Error());
  // Kept even if a check below refuses the start, so the reply carries the reading that the
  // refusal rests on.
  power_ = *reading;
  // Never take over a sleep setting that is not the daemon's own.
  if (reading->SleepDisabled) return ResultFor(requester, CodeError(code::kPermanentModeOn));
  if (reading->Thermal >= 3) return ResultFor(requester, CodeError(code::kThermalCritical));
  // The charge counts only on battery. An unknown charge is refused, not assumed to be enough, and
  // the floor itself is allowed: with a floor of 20, 20 passes and 19 does not.
  if (reading->OnBattery()) {
    if (!reading->Percent) return ResultFor(requester, CodeError(code::kBatteryUnreadable));
    if (*reading->Percent < config.EndFloor)
      return ResultFor(requester, CodeError(code::kBatteryFloor));
  }
  // An empty id is refused like a failed read, so no lease is journalled without the boot it began
  // in.
  base::Result<std::string> boot = host_->BootID();
  if (!boot.Ok() || boot->empty()) return ResultFor(requester, CodeError(code::kBootUnverified));
  base::Result<std::string> id = NewSessionID();
  if (!id.Ok()) return ResultFor(requester, id.Error());

  // One clock reading serves both forms of the end: Deadline goes to the journal, while expires_
  // decides expiry and the time left.
  const base::Time start = Now();
  const base::Time expiry = start.Add(std::chrono::seconds(config.Seconds));
  Lease fresh;
  fresh.ID = *id;
  fresh.Peer = requester;
  fresh.Boot = *boot;
  fresh.Started = start.Unix();
  fresh.Deadline = expiry.Unix();
  fresh.Config = config;
  fresh.Config.Apps = config.AppList();
  // Journalled before sleep is touched: if the process dies between the command and the claim, the
  // record still says that sleep may have been changed.
  fresh.SleepPending = true;
  // The last check before anything is recorded, so a client that went away during the readings
  // above gets no lease.
  if (!host_->PeerAlive(requester)) return ResultFor(requester, CodeError(code::kClientExited));

  bool adopted = false;
  base::Error err = SaveCopy(std::move(fresh), &adopted);
  // An adopted lease needs its expiry even when the save reported an error, because lease_ is
  // already the new one.
  if (adopted) {
    expires_ = expiry;
    BeginLease();
  }
  // Published without confirmed durability: sleep is left alone and the
  // ticks tear the lease down after the retry delay.
  if (!err.Ok()) return ResultFor(requester, err);
  phase_ = Phase::kStarting;
  reason_ = Reason::kNone;

  // retryAt is left as it was, so the next tick normally undoes the start at once.
  auto unverified = [&](base::Error e) {
    mu_.AssertHeld();  // called only from Start, below
    phase_ = Phase::kRecoveryNeeded;
    reason_ = Reason::kStartUnverified;
    return ResultFor(requester, std::move(e));
  };
  if (base::Error set = host_->SetSleep(true); !set.Ok()) return unverified(set);
  // The command's success is not taken as proof: the claim is made only once the setting is seen
  // to be on.
  base::Result<keepawake::Power> readback = host_->Power();
  if (!readback.Ok()) return unverified(readback.Error());
  power_ = *readback;
  if (!readback->SleepDisabled) return unverified(CodeError(code::kSleepReadbackMismatch));

  // From here on teardown may enable sleep by itself; while the change was only pending it would
  // have left a disabled sleep alone and asked for manual recovery.
  lease_->SleepPending = false;
  lease_->SleepClaim = true;
  phase_ = Phase::kRunning;
  FollowClaim(/*begin=*/true);
  if (base::Error save_err = Save(); !save_err.Ok()) {
    // The confirmed claim is kept in memory; the journal may hold the pending one.
    phase_ = Phase::kRecoveryNeeded;
    // Phase and reason are set directly because Fail would also move retryAt.
    reason_ =
        JournalPublished(save_err) ? Reason::kJournalDurabilityUnverified : Reason::kJournalFailed;
    return ResultFor(requester, save_err);
  }
  return ResultFor(requester, {});
}

// ---- the owner's operations ----

StatusResult Engine::Extend(const Peer& requester, std::string_view session, std::int64_t seconds) {
  base::MutexLock lock(mu_);
  if (!SessionMatch(session) || !ExactOwner(requester))
    return ResultFor(requester, CodeError(code::kStaleOwner));
  // The range is checked before the value is used, so the addition below only sees a positive,
  // bounded number.
  if (phase_ != Phase::kRunning || seconds < kMinLeaseSeconds || seconds > kMaxLeaseSeconds)
    return ResultFor(requester, CodeError(code::kInvalidExtension));
  // A lease past its end may still be here until it is torn down; it cannot be revived in that
  // gap.
  if (!Unexpired(Now())) return ResultFor(requester, CodeError(code::kLeaseExpired));
  // Added to the old expiry, not to now, so the time still left is kept.
  const base::Time new_expiry = expires_->Add(std::chrono::seconds(seconds));
  // The limit holds for the total time left, not just for this request: with 600 s left, asking
  // for the maximum is refused.
  if (new_expiry.Sub(Now()) > std::chrono::seconds(kMaxLeaseSeconds))
    return ResultFor(requester, CodeError(code::kInvalidExtension));
  // The journalled deadline is wall time now plus the monotonic time left.
  const base::Time t = Now();
  Lease copy = *lease_;
  // Started moves too, so the record spans the time from now on: with 600 s left and 300 s added,
  // Deadline lies 900 s after Started.
  copy.Started = t.Unix();
  copy.Deadline = t.Add(new_expiry.Sub(t)).Unix();
  bool adopted = false;
  base::Error err = SaveCopy(std::move(copy), &adopted);
  // After a refused save the old expiry stays, in step with the old record.
  if (adopted) expires_ = new_expiry;
  FollowClaim();  // its reason names the new deadline
  return ResultFor(requester, err);
}

StatusResult Engine::End(const Peer& requester, std::string_view session) {
  base::MutexLock lock(mu_);
  if (!SessionMatch(session) || !ExactOwner(requester))
    return ResultFor(requester, CodeError(code::kStaleOwner));
  // If the teardown fails the lease stays, and the reply shows it as needing recovery.
  base::Error err = Teardown(Reason::kUserEnded);
  return ResultFor(requester, err);
}

base::Error Engine::Disconnected(const Peer& peer, std::span<const std::string> sessions) {
  base::MutexLock lock(mu_);
  // A peer that does not own the lease is no error, just nothing to do. With no sessions given,
  // the peer match alone decides; otherwise only the first one counts, and it must equal the
  // lease's ID.
  if (!lease_ || !ExactOwner(peer)) return {};
  // Only the connection that started the lease ends it by going away.
  if (!sessions.empty() && (sessions.front().empty() || sessions.front() != lease_->ID)) return {};
  return Teardown(Reason::kClientExited);
}

// Records another process of the same user as successor, without touching sleep. From then on
// teardown no longer enables sleep by itself, until Handoff, AbortHandoff or Recover clears the
// mark.
StatusResult Engine::PrepareHandoff(const Peer& requester, std::string_view session) {
  base::MutexLock lock(mu_);
  if (!SessionMatch(session) || requester.UID != lease_->Peer.UID)
    return ResultFor(requester, CodeError(code::kStaleOwner));
  // Both ways out are refusals: even the recorded successor cannot prepare twice, and a dead one
  // is not replaced here. Recover is the way on from there.
  if (lease_->HandoffPending) {
    // A prepared handoff is never replaced or repeated.
    if (!ExactSuccessor(requester) && host_->PeerAlive(lease_->HandoffPeer))
      return ResultFor(requester, CodeError(code::kAnotherOwner));
    return ResultFor(requester, CodeError(code::kPermanentHandoffUnverified));
  }
  if (phase_ != Phase::kRunning || !Unexpired(Now()) || !host_->PeerAlive(lease_->Peer) ||
      !host_->PeerAlive(requester))
    return ResultFor(requester, CodeError(code::kStaleOwner));
  Lease copy = *lease_;
  copy.HandoffPending = true;
  copy.HandoffPeer = requester;
  bool adopted = false;
  base::Error err = SaveCopy(std::move(copy), &adopted);
  return ResultFor(requester, err);
}

StatusResult Engine::AbortHandoff(const Peer& requester, std::string_view session) {
  base::MutexLock lock(mu_);
  // Only the recorded successor can abort, not the lease's owner.
  if (!SessionMatch(session) || !lease_->HandoffPending || !ExactSuccessor(requester))
    return ResultFor(requester, CodeError(code::kStaleOwner));
  Lease copy = *lease_;
  copy.HandoffPending = false;
  copy.HandoffPeer = {};
  bool adopted = false;
  if (base::Error err = SaveCopy(std::move(copy), &adopted); !err.Ok())
    return ResultFor(requester, err);
  // An earlier teardown may have asked for manual recovery just because of the pending handoff,
  // which is now gone.
  manual_ = false;
  // The lease simply goes on if its owner can still use it; otherwise nobody is left to hold it,
  // and it is ended.
  if (phase_ == Phase::kRunning && Unexpired(Now()) && host_->PeerAlive(lease_->Peer))
    return ResultFor(requester, {});
  base::Error err = Teardown(Reason::kHandoffCanceled);
  return ResultFor(requester, err);
}

StatusResult Engine::Handoff(const Peer& requester, std::string_view session, bool enabled) {
  base::MutexLock lock(mu_);
  if (!SessionMatch(session)) return ResultFor(requester, CodeError(code::kStaleOwner));
  if (requester.UID != lease_->Peer.UID)
    return ResultFor(requester, CodeError(code::kAnotherOwner));
  if (!lease_->HandoffPending) return ResultFor(requester, CodeError(code::kHandoffNotPrepared));
  if (!ExactSuccessor(requester)) return ResultFor(requester, CodeError(code::kAnotherOwner));
  // Done right before the reading so that `enabled` is compared with the setting as the successor
  // has left it.
  host_->InvalidatePower();
  base::Result<keepawake::Power> reading = host_->Power();
  if (!reading.Ok()) return ResultFor(requester, reading.Error());
  // `enabled` stands for sleep being disabled: true needs SleepDisabled to be true. A mismatch
  // changes nothing, so the successor can correct the setting and call again.
  if (reading->SleepDisabled != enabled)
    return ResultFor(requester, CodeError(code::kSleepReadbackMismatch));
  Lease copy = *lease_;
  // Claim and handoff go in a single save, so no record exists in which the handoff is over but
  // the lease still claims the sleep setting.
  copy.SleepClaim = false;
  copy.SleepPending = false;
  copy.HandoffPending = false;
  copy.HandoffPeer = {};
  bool adopted = false;
  base::Error err = SaveCopy(std::move(copy), &adopted);
  FollowClaim();  // the successor's setting is not the lease's
  if (!err.Ok()) {
    if (adopted) power_ = *reading;
    return ResultFor(requester, err);
  }
  // The claim is released, so teardown leaves sleep as the successor has it.
  err = Teardown(Reason::kManualHandoff);
  return ResultFor(requester, err);
}

StatusResult Engine::Recover(const Peer& requester, std::string_view session) {
  base::MutexLock lock(mu_);
  if (!SessionMatch(session) || requester.UID != lease_->Peer.UID)
    return ResultFor(requester, CodeError(code::kStaleOwner));
  // Another process of the same user may step in only when recovery is already needed or the owner
  // is gone; a healthy lease with a live owner is left alone.
  if (phase_ != Phase::kRecoveryNeeded && !ExactOwner(requester) && host_->PeerAlive(lease_->Peer))
    return ResultFor(requester, CodeError(code::kAnotherOwner));
  if (lease_->HandoffPending) {
    if (!ExactSuccessor(requester) && host_->PeerAlive(lease_->HandoffPeer))
      return ResultFor(requester, CodeError(code::kAnotherOwner));
    // Cleared first: while a handoff is pending, teardown keeps sleep disabled.
    Lease copy = *lease_;
    copy.HandoffPending = false;
    copy.HandoffPeer = {};
    bool adopted = false;
    if (base::Error err = SaveCopy(std::move(copy), &adopted); !err.Ok())
      return ResultFor(requester, err);
  }
  // Allows a fresh try. Teardown sets it again if it still cannot tell whose setting the disabled
  // sleep is.
  manual_ = false;
  base::Error err = Teardown(Reason::kUserRecovery);
  return ResultFor(requester, err);
}

// ---- teardown ----

base::Error Engine::Teardown(Reason why) {
  // Undoes what the lease changed and drops it only when nothing is left to undo. Needs mu_ held
  // and a lease present. It can be run again: claims already released are skipped, the rest are
  // retried.
  phase_ = Phase::kEnding;
  reason_ = why;
  // Failures are collected rather than returned, so one step that fails does not keep the others
  // from being undone. Ok results are added as well and do not make the joined error a failure.
  std::vector<base::Error> errs;
  errs.push_back(Resume());
  errs.push_back(restoreLowPower());

  // Without a reading nobody knows whether sleep is disabled, so the sleep claims stay as they are
  // for a later try.
  base::Result<keepawake::Power> reading = host_->Power();
  if (!reading.Ok()) {
    errs.push_back(reading.Error());
    return Fail(Reason::kPowerUnverified, base::Error::Join(std::move(errs)));
  }
  keepawake::Power current = *reading;
  bool sleep_failed = false;
  auto collect_sleep = [&](base::Error e) {
    sleep_failed = true;
    errs.push_back(std::move(e));
  };
  // Whose setting a disabled sleep is cannot be told while a claim is only
  // pending or a successor may already rely on it.
  if (lease_->SleepPending && current.SleepDisabled) {
    // Sleep is left disabled here: enabling it could undo a setting made by someone else.
    errs.push_back(CodeError(code::kSleepOwnershipUnverified));
    manual_ = true;
  }
  if (lease_->HandoffPending && current.SleepDisabled) {
    errs.push_back(CodeError(code::kPermanentHandoffUnverified));
    manual_ = true;
  }
  if (lease_->SleepClaim && !lease_->HandoffPending && current.SleepDisabled) {
    base::Error set = host_->SetSleep(false);
    // Read back even after a failed command, so that `current` holds the newest state known.
    base::Result<keepawake::Power> readback = host_->Power();
    if (readback.Ok()) current = *readback;
    if (!set.Ok())
      collect_sleep(set);
    else if (!readback.Ok())
      collect_sleep(readback.Error());
    else if (readback->SleepDisabled)
      collect_sleep(CodeError(code::kSleepRestoreUnverified));
  }
  // Sleep that is enabled (by the daemon just now, or already by someone
  // else) releases the claims without a command.
  if (!sleep_failed && !current.SleepDisabled) {
    lease_->SleepClaim = false;
    lease_->SleepPending = false;
  }
  // Runs after the claims are settled: the inhibitor goes only if the claim is gone, and stays
  // when sleep could not be restored.
  FollowClaim();
  power_ = current;

  base::Error joined = base::Error::Join(errs);
  if (!joined.Ok()) {
    // Joining leaves only text, so the kinds of error are recognised by their codes inside the
    // message.
    const std::string& text = joined.Message();
    // These failures need a person only once no confirmed claim is left; while one is, the
    // teardown can still get further by itself.
    if (!lease_->SleepClaim && !lease_->LowPowerClaim &&
        (Contains(text, code::kPauseUnverified) || Contains(text, code::kProcessTreeChanged) ||
         Contains(text, code::kLowPowerOwnershipUnverified)))
      manual_ = true;
    // Saves the partial progress, so a restart does not take a released claim for one still held.
    base::Error save_err = Save();
    if (!save_err.Ok()) {
      errs.push_back(save_err);
      joined = base::Error::Join(errs);
    }
    // Comes before the other reasons: a save problem must not hide that a person has to act.
    if (manual_) return Fail(Reason::kManualRecoveryRequired, joined);
    // Decides whether the errors still matter. If a step reported a failure but no process is
    // frozen and no claim or handoff is open, the lease is cleared below as after a clean
    // teardown.
    const bool left = lease_->SleepClaim || lease_->SleepPending || lease_->LowPowerClaim ||
                      lease_->LowPowerPending || lease_->HandoffPending || !lease_->Frozen.empty();
    if (!save_err.Ok() && JournalPublished(save_err))
      return Fail(Reason::kJournalDurabilityUnverified, joined);
    if (!save_err.Ok() || left) return Fail(Reason::kRecoveryFailed, joined);
    // Nothing remains to undo: the collected errors are moot.
  }

  // On failure the lease stays, even when the cleared record was published:
  // the old record may still come back, and clearing again is harmless.
  if (base::Error err = journal_->Save(std::nullopt); !err.Ok())
    return FailSave(Reason::kJournalFailed, err);
  // Only after the journal is cleared, so memory never says off while a lease is still on record.
  // reason_ keeps `why`, which tells later status readers how the lease ended.
  lease_.reset();
  phase_ = Phase::kOff;
  rows_.clear();
  return {};
}

// Switches low power mode off again if the lease switched it on. An early return leaves both marks
// set, so the next teardown tries again.
base::Error Engine::restoreLowPower() {
  if (!lease_->LowPowerClaim && !lease_->LowPowerPending) return {};
  base::Result<keepawake::Power> reading = host_->Power();
  if (!reading.Ok()) return reading.Error();
  keepawake::Power latest = *reading;
  if (!latest.LowPower) return CodeError(code::kLowPowerUnreadable);
  // If the mode is already off, the block is skipped and the marks are dropped without a command.
  if (*latest.LowPower) {
    // Only a confirmed switch is the daemon's to undo.
    if (!lease_->LowPowerClaim) return CodeError(code::kLowPowerOwnershipUnverified);
    if (base::Error err = host_->SetLowPower(false); !err.Ok()) return err;
    base::Result<keepawake::Power> readback = host_->Power();
    // LowPower is optional, and an empty value also differs from false, so an unreadable setting
    // counts as a mismatch.
    if (!readback.Ok() || readback->LowPower != false)
      return CodeError(code::kLowPowerReadbackMismatch);
    latest = *readback;
  }
  power_ = latest;
  lease_->LowPowerClaim = false;
  lease_->LowPowerPending = false;
  // Saved at once, before teardown turns to sleep: if the process dies there, the next start does
  // not switch off a low power mode that the user has since chosen.
  return Save();
}

}  // namespace keepawake::engine
