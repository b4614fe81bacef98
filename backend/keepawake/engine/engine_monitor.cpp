// The monitoring tick: the lease's checks in a fixed order, low-power mode,
// the lid, and the retry of a failed teardown; and pausing the configured
// applications while the lid is closed, one process at a time with two
// journal writes each, and continuing them. Only the readings a pause plans
// from are taken without the engine's lock; every change is made under it.
#include <algorithm>

#include "keepawake/engine/engine.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/engine/recovery_rows.h"

namespace keepawake::engine {

base::Error Engine::Tick() {
  std::optional<LidPause> waiting;
  {
    base::MutexLock lock(mu_);
    base::Error err = TickLocked(&waiting);
    if (!err.Ok() || !waiting) return err;
  }
  // A lid-close pause needs the process table, which takes long on a busy
  // machine: it is read without the lock, so requests are served meanwhile.
  PauseReadings readings = ReadForPause(*waiting);
  base::MutexLock lock(mu_);
  // Whatever happened meanwhile (the lease ended or was replaced, it failed,
  // another tick acted on the lid) makes the reading stale: the next tick
  // decides anew.
  if (!lease_ || lease_->ID != waiting->lease || phase_ != Phase::kRunning ||
      lid_acts_ != waiting->acts)
    return {};
  return LidActed(true, Pause(std::move(readings)));
}

base::Error Engine::TickLocked(std::optional<LidPause>* waiting) {
  if (!lease_) return {};
  const bool recovering = phase_ == Phase::kRecoveryNeeded;
  if (recovering && (manual_ || (retryAt && Now().Before(*retryAt)))) return {};

  base::Result<std::string> boot = host_->BootID();
  if (!boot.Ok()) return Fail(Reason::kBootUnverified, boot.Error());
  if (*boot != lease_->Boot) return Teardown(Reason::kBootChanged);
  if (recovering) {
    const Reason why = reason_;
    return Teardown(why);
  }

  const base::Time t = Now();
  // A wall clock set back ends the lease; one set forward does not shorten it.
  if (t.Unix() < lease_->Started) return Teardown(Reason::kDeadline);
  if (!Unexpired(t)) return Teardown(Reason::kDeadline);
  if (!host_->PeerAlive(lease_->Peer)) return Teardown(Reason::kClientExited);

  base::Result<keepawake::Power> reading = host_->Power();
  if (!reading.Ok()) return Fail(Reason::kPowerUnverified, reading.Error());
  const keepawake::Power r = *reading;
  power_ = r;
  if (!r.SleepDisabled) return Teardown(Reason::kExternalChange);
  if (r.Thermal >= 3) return Teardown(Reason::kThermalCritical);
  if (!r.OnBattery()) {
    unreadable_ = 0;
  } else if (r.Percent) {
    unreadable_ = 0;
    if (*r.Percent < lease_->Config.EndFloor) return Teardown(Reason::kBatteryFloor);
  } else if (++unreadable_ >= 2) {
    return Teardown(Reason::kBatteryUnreadable);
  }

  const bool wanted =
      r.Thermal >= 2 || (r.OnBattery() && r.Percent && *r.Percent < lease_->Config.LowPowerFloor);
  const bool held = lease_->LowPowerClaim || lease_->LowPowerPending;
  // Low-power mode that is already on (the user's own) or unknown is left alone.
  if (wanted && r.LowPower == false && !held) {
    if (base::Error err = ClaimLowPower(); !err.Ok()) return err;
  } else if (!wanted && held) {
    if (base::Error err = restoreLowPower(); !err.Ok())
      return FailSave(Reason::kLowPowerUnverified, err);
  }
  return WatchLid(r, waiting);
}

base::Error Engine::ClaimLowPower() {
  Lease copy = *lease_;
  copy.LowPowerPending = true;
  bool adopted = false;
  if (base::Error err = SaveCopy(std::move(copy), &adopted); !err.Ok())
    return adopted ? err : Fail(Reason::kJournalFailed, err);
  if (base::Error err = host_->SetLowPower(true); !err.Ok())
    return Fail(Reason::kLowPowerUnverified, err);
  base::Result<keepawake::Power> readback = host_->Power();
  if (!readback.Ok() || readback->LowPower != true)
    return Fail(Reason::kLowPowerUnverified, CodeError(code::kLowPowerReadbackMismatch));
  power_ = *readback;
  lease_->LowPowerPending = false;
  lease_->LowPowerClaim = true;
  if (base::Error err = Save(); !err.Ok()) return FailSave(Reason::kJournalFailed, err);
  return {};
}

base::Error Engine::WatchLid(const keepawake::Power& reading, std::optional<LidPause>* waiting) {
  if (!reading.LidClosed) return {};  // an unknown lid changes nothing
  const bool closed = *reading.LidClosed;
  if (lidKnown && lidClosed == closed) return {};
  if (!closed) return LidActed(false, Resume());
  const std::vector<std::string>& apps = lease_->Config.AppList();
  // One pausing pass at a time; nothing to pause is a pause done.
  if (!lease_->Frozen.empty() || apps.empty()) return LidActed(true, {});
  const bool docker =
      std::any_of(apps.begin(), apps.end(), [](const std::string& a) { return NamesDocker(a); });
  *waiting = LidPause{lease_->ID, ++lid_acts_, lease_->Peer, docker};
  return {};
}

Engine::PauseReadings Engine::ReadForPause(const LidPause& waiting) {
  PauseReadings out{host_->Processes(), std::nullopt, {}};
  if (!out.table.Ok() || !waiting.docker) return out;
  base::Result<bool> checked = host_->DockerIdle(waiting.owner);
  if (checked.Ok())
    out.idle = *checked;
  else
    out.container_err = checked.Error();
  return out;
}

base::Error Engine::LidActed(bool closed, const base::Error& err) {
  ++lid_acts_;
  if (err.Is(errLidStateChanged())) {
    lidKnown = false;  // the lid moved again: the next tick acts anew
    return {};
  }
  if (!err.Ok()) return FailSave(Reason::kAppRecoveryNeeded, err);
  lidKnown = true;
  lidClosed = closed;
  return {};
}

base::Error Engine::Pause(PauseReadings readings) {
  const std::vector<std::string>& apps = lease_->Config.AppList();
  // One pausing pass at a time.
  if (!lease_->Frozen.empty() || apps.empty()) return {};
  if (!readings.table.Ok()) return readings.table.Error();
  const std::vector<Process>& table = *readings.table;
  const std::optional<bool> idle = readings.idle;
  const base::Error& container_err = readings.container_err;

  if (!host_->PeerAlive(lease_->Peer) || !Unexpired(Now())) return CodeError(code::kStaleOwner);
  base::Result<keepawake::Power> reading = host_->Power();
  if (!reading.Ok()) return reading.Error();
  if (!reading->LidClosed) return CodeError(code::kLidStateUnavailable);
  if (!*reading->LidClosed) return errLidStateChanged();

  PausePlan plan = PlanPause(table, lease_->Peer, apps, idle);
  if (idle != true) {
    for (AppRow& row : plan.rows)
      if (NamesDocker(row.Bundle))
        row.Reason =
            !container_err.Ok() ? row::kContainerStatusUnverified : row::kContainersRunning;
  }
  rows_ = std::move(plan.rows);

  for (Process& p : annotatePauseApps(std::move(plan.processes), apps)) {
    if (lease_->Frozen.size() >= kMaxFrozen) return CodeError(code::kTooManyProcesses);
    // Written ahead: a crash from here on leaves an entry that is never
    // continued blindly.
    p.Stopped = false;
    lease_->Frozen.push_back(p);
    if (base::Error err = Save(); !err.Ok()) return err;
    if (!host_->PeerAlive(lease_->Peer) || !Unexpired(Now())) return CodeError(code::kStaleOwner);
    base::Result<keepawake::Power> again = host_->Power();
    if (!again.Ok()) return again.Error();
    if (!again->LidClosed) return CodeError(code::kLidStateUnavailable);
    if (!*again->LidClosed) {
      if (base::Error err = Resume(); !err.Ok()) return err;
      return errLidStateChanged();
    }
    if (base::Error err = host_->Signal(p, true); !err.Ok()) return err;
    lease_->Frozen.back().Stopped = true;
    if (base::Error err = Save(); !err.Ok()) return err;
    for (AppRow& row : rows_) {
      if (row.Bundle != p.Bundle) continue;
      row.Paused = true;
      row.Reason = row::kPaused;
    }
  }
  return {};
}

base::Error Engine::Resume() {
  if (lease_->Frozen.empty()) return {};
  base::Result<std::string> boot = host_->BootID();
  if (!boot.Ok()) return boot.Error();
  // An unreadable boot session is no proof that the stopped processes are gone.
  if (boot->empty()) return CodeError(code::kBootUnverified);
  if (*boot != lease_->Boot) {
    lease_->Frozen.clear();
    return Save();
  }
  base::Result<std::vector<Process>> table = host_->Processes();
  if (!table.Ok()) return table.Error();
  lease_->Frozen = annotatePauseApps(std::move(lease_->Frozen), lease_->Config.AppList());

  std::vector<base::Error> errs;
  std::vector<Process> kept;
  for (const Process& entry : lease_->Frozen) {
    auto live = std::find_if(table->begin(), table->end(), [&](const Process& p) {
      return p.PID == entry.PID && p.UID == entry.UID && p.Start == entry.Start;
    });
    // Ended, or continued by someone else: nothing to do.
    if (live == table->end() || !live->Stopped) continue;
    if (entry.Start == 0 || live->Parent != entry.Parent) {
      kept.push_back(entry);
      errs.push_back(CodeError(code::kProcessTreeChanged));
      continue;
    }
    if (!entry.Stopped) {
      // Never confirmed: the stop may not be the daemon's.
      kept.push_back(entry);
      errs.push_back(CodeError(code::kPauseUnverified));
      continue;
    }
    if (base::Error err = host_->Signal(entry, false); !err.Ok()) {
      kept.push_back(entry);
      errs.push_back(base::Wrap("resume: ", err));
    }
  }
  lease_->Frozen = kept;
  errs.push_back(Save());
  updateRecoveryRows(rows_, kept);
  return base::Error::Join(std::move(errs));
}

}  // namespace keepawake::engine
