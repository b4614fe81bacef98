// The monitoring tick: the lease's checks in a fixed order, low-power mode,
// the lid, and the retry of a failed teardown; and pausing the configured
// applications while the lid is closed, one process at a time with two
// journal writes each, and continuing them. Only the readings a pause plans
// from are taken without the engine's lock; every change is made under it.
#include <algorithm>

#include "keepawake/engine/engine.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/engine/recovery_rows.h"

namespace keepawake {

base::Error Engine::Tick() {
  std::optional<LidPause> waiting;
  {
    std::lock_guard lock(mu);
    base::Error err = tick(&waiting);
    if (!err.ok() || !waiting) return err;
  }
  // A lid-close pause needs the process table, which takes long on a busy
  // machine: it is read without the lock, so requests are served meanwhile.
  PauseReadings readings = readForPause(*waiting);
  std::lock_guard lock(mu);
  // Whatever happened meanwhile (the lease ended or was replaced, it failed,
  // another tick acted on the lid) makes the reading stale: the next tick
  // decides anew.
  if (!lease || lease->ID != waiting->lease || phase != Phase::kRunning || lidActs != waiting->acts)
    return {};
  return lidActed(true, pause(std::move(readings)));
}

base::Error Engine::tick(std::optional<LidPause>* waiting) {
  if (!lease) return {};
  const bool recovering = phase == Phase::kRecoveryNeeded;
  if (recovering && (manual || (retryAt && now().Before(*retryAt)))) return {};

  base::Result<std::string> boot = host->BootID();
  if (!boot.ok()) return fail(Reason::kBootUnverified, boot.error());
  if (*boot != lease->Boot) return end(Reason::kBootChanged);
  if (recovering) {
    const Reason why = reason;
    return end(why);
  }

  const base::Time t = now();
  // A wall clock set back ends the lease; one set forward does not shorten it.
  if (t.Unix() < lease->Started) return end(Reason::kDeadline);
  if (!unexpired(t)) return end(Reason::kDeadline);
  if (!host->PeerAlive(lease->Peer)) return end(Reason::kClientExited);

  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) return fail(Reason::kPowerUnverified, reading.error());
  const keepawake::Power r = *reading;
  power = r;
  if (!r.SleepDisabled) return end(Reason::kExternalChange);
  if (r.Thermal >= 3) return end(Reason::kThermalCritical);
  if (!r.OnBattery()) {
    unreadable = 0;
  } else if (r.Percent) {
    unreadable = 0;
    if (*r.Percent < lease->Config.EndFloor) return end(Reason::kBatteryFloor);
  } else if (++unreadable >= 2) {
    return end(Reason::kBatteryUnreadable);
  }

  const bool wanted =
      r.Thermal >= 2 || (r.OnBattery() && r.Percent && *r.Percent < lease->Config.LowPowerFloor);
  const bool held = lease->LowPowerClaim || lease->LowPowerPending;
  // Low-power mode that is already on (the user's own) or unknown is left alone.
  if (wanted && r.LowPower == false && !held) {
    if (base::Error err = claimLowPower(); !err.ok()) return err;
  } else if (!wanted && held) {
    if (base::Error err = restoreLowPower(); !err.ok())
      return failSave(Reason::kLowPowerUnverified, err);
  }
  return watchLid(r, waiting);
}

base::Error Engine::claimLowPower() {
  Lease copy = *lease;
  copy.LowPowerPending = true;
  bool adopted = false;
  if (base::Error err = saveCopy(std::move(copy), &adopted); !err.ok())
    return adopted ? err : fail(Reason::kJournalFailed, err);
  if (base::Error err = host->SetLowPower(true); !err.ok())
    return fail(Reason::kLowPowerUnverified, err);
  base::Result<keepawake::Power> readback = host->Power();
  if (!readback.ok() || readback->LowPower != true)
    return fail(Reason::kLowPowerUnverified, CodeError(code::kLowPowerReadbackMismatch));
  power = *readback;
  lease->LowPowerPending = false;
  lease->LowPowerClaim = true;
  if (base::Error err = save(); !err.ok()) return failSave(Reason::kJournalFailed, err);
  return {};
}

base::Error Engine::watchLid(const keepawake::Power& reading, std::optional<LidPause>* waiting) {
  if (!reading.LidClosed) return {};  // an unknown lid changes nothing
  const bool closed = *reading.LidClosed;
  if (lidKnown && lidClosed == closed) return {};
  if (!closed) return lidActed(false, resume());
  const std::vector<std::string>& apps = lease->Config.AppList();
  // One pausing pass at a time; nothing to pause is a pause done.
  if (!lease->Frozen.empty() || apps.empty()) return lidActed(true, {});
  const bool docker =
      std::any_of(apps.begin(), apps.end(), [](const std::string& a) { return NamesDocker(a); });
  *waiting = LidPause{lease->ID, ++lidActs, lease->Peer, docker};
  return {};
}

Engine::PauseReadings Engine::readForPause(const LidPause& waiting) {
  PauseReadings out{host->Processes(), std::nullopt, {}};
  if (!out.table.ok() || !waiting.docker) return out;
  if (auto* probe = dynamic_cast<DockerProbe*>(host.get())) {
    base::Result<bool> checked = probe->DockerIdle(waiting.owner);
    if (checked.ok())
      out.idle = *checked;
    else
      out.containerErr = checked.error();
  } else {
    out.containerErr = CodeError(code::kContainerStatusUnverified);
  }
  return out;
}

base::Error Engine::lidActed(bool closed, const base::Error& err) {
  ++lidActs;
  if (err.Is(errLidStateChanged())) {
    lidKnown = false;  // the lid moved again: the next tick acts anew
    return {};
  }
  if (!err.ok()) return failSave(Reason::kAppRecoveryNeeded, err);
  lidKnown = true;
  lidClosed = closed;
  return {};
}

base::Error Engine::pause(PauseReadings readings) {
  const std::vector<std::string>& apps = lease->Config.AppList();
  // One pausing pass at a time.
  if (!lease->Frozen.empty() || apps.empty()) return {};
  if (!readings.table.ok()) return readings.table.error();
  const std::vector<Process>& table = *readings.table;
  const std::optional<bool> idle = readings.idle;
  const base::Error& containerErr = readings.containerErr;

  if (!host->PeerAlive(lease->Peer) || !unexpired(now())) return CodeError(code::kStaleOwner);
  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) return reading.error();
  if (!reading->LidClosed) return CodeError(code::kLidStateUnavailable);
  if (!*reading->LidClosed) return errLidStateChanged();

  PausePlan plan = PlanPause(table, lease->Peer, apps, idle);
  if (idle != true) {
    for (AppRow& row : plan.rows)
      if (NamesDocker(row.Bundle))
        row.Reason = !containerErr.ok() ? row::kContainerStatusUnverified : row::kContainersRunning;
  }
  rows = std::move(plan.rows);

  for (Process& p : annotatePauseApps(std::move(plan.processes), apps)) {
    if (lease->Frozen.size() >= kMaxFrozen) return CodeError(code::kTooManyProcesses);
    // Written ahead: a crash from here on leaves an entry that is never
    // continued blindly.
    p.Stopped = false;
    lease->Frozen.push_back(p);
    if (base::Error err = save(); !err.ok()) return err;
    if (!host->PeerAlive(lease->Peer) || !unexpired(now())) return CodeError(code::kStaleOwner);
    base::Result<keepawake::Power> again = host->Power();
    if (!again.ok()) return again.error();
    if (!again->LidClosed) return CodeError(code::kLidStateUnavailable);
    if (!*again->LidClosed) {
      if (base::Error err = resume(); !err.ok()) return err;
      return errLidStateChanged();
    }
    if (base::Error err = host->Signal(p, true); !err.ok()) return err;
    lease->Frozen.back().Stopped = true;
    if (base::Error err = save(); !err.ok()) return err;
    for (AppRow& row : rows) {
      if (row.Bundle != p.Bundle) continue;
      row.Paused = true;
      row.Reason = row::kPaused;
    }
  }
  return {};
}

base::Error Engine::resume() {
  if (lease->Frozen.empty()) return {};
  base::Result<std::string> boot = host->BootID();
  if (!boot.ok()) return boot.error();
  // An unreadable boot session is no proof that the stopped processes are gone.
  if (boot->empty()) return CodeError(code::kBootUnverified);
  if (*boot != lease->Boot) {
    lease->Frozen.clear();
    return save();
  }
  base::Result<std::vector<Process>> table = host->Processes();
  if (!table.ok()) return table.error();
  lease->Frozen = annotatePauseApps(std::move(lease->Frozen), lease->Config.AppList());

  std::vector<base::Error> errs;
  std::vector<Process> kept;
  for (const Process& entry : lease->Frozen) {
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
    if (base::Error err = host->Signal(entry, false); !err.ok()) {
      kept.push_back(entry);
      errs.push_back(base::Wrap("resume: ", err));
    }
  }
  lease->Frozen = kept;
  errs.push_back(save());
  updateRecoveryRows(rows, kept);
  return base::Error::Join(std::move(errs));
}

}  // namespace keepawake
