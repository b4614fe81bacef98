// The monitoring tick: the lease's checks in a fixed order, low-power mode,
// the lid, and the retry of a failed teardown.
#include "keepawake/engine/engine.h"
#include "keepawake/engine/journal_published.h"

namespace keepawake {

base::Error Engine::Tick() {
  std::lock_guard lock(mu);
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
    if (base::Error err = claimLowPower()) return err;
  } else if (!wanted && held) {
    if (base::Error err = restoreLowPower()) return failSave(Reason::kLowPowerUnverified, err);
  }
  return watchLid(r);
}

base::Error Engine::claimLowPower() {
  Lease copy = *lease;
  copy.LowPowerPending = true;
  bool adopted = false;
  if (base::Error err = saveCopy(std::move(copy), &adopted))
    return adopted ? err : fail(Reason::kJournalFailed, err);
  if (base::Error err = host->SetLowPower(true)) return fail(Reason::kLowPowerUnverified, err);
  base::Result<keepawake::Power> readback = host->Power();
  if (!readback.ok() || readback->LowPower != true)
    return fail(Reason::kLowPowerUnverified, CodeError(code::kLowPowerReadbackMismatch));
  power = *readback;
  lease->LowPowerPending = false;
  lease->LowPowerClaim = true;
  if (base::Error err = save()) return failSave(Reason::kJournalFailed, err);
  return {};
}

base::Error Engine::watchLid(const keepawake::Power& reading) {
  if (!reading.LidClosed) return {};  // an unknown lid changes nothing
  const bool closed = *reading.LidClosed;
  if (lidKnown && lidClosed == closed) return {};
  base::Error err = closed ? pause() : resume();
  if (err.Is(errLidStateChanged())) {
    lidKnown = false;  // the lid moved again: the next tick acts anew
    return {};
  }
  if (err) return failSave(Reason::kAppRecoveryNeeded, err);
  lidKnown = true;
  lidClosed = closed;
  return {};
}

}  // namespace keepawake
