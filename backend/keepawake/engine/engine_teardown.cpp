// Teardown: undo what the journal shows as the daemon's own confirmed
// changes, and clear the journal only when nothing is left to undo.
#include <vector>

#include "keepawake/engine/engine.h"
#include "keepawake/engine/journal_published.h"

namespace keepawake {

namespace {

bool Contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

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
    if (set)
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
  if (joined) {
    const std::string& text = joined.message();
    if (!lease->SleepClaim && !lease->LowPowerClaim &&
        (Contains(text, code::kPauseUnverified) || Contains(text, code::kProcessTreeChanged) ||
         Contains(text, code::kLowPowerOwnershipUnverified)))
      manual = true;
    base::Error saveErr = save();
    if (saveErr) {
      errs.push_back(saveErr);
      joined = base::Error::Join(errs);
    }
    if (manual) return fail(Reason::kManualRecoveryRequired, joined);
    const bool left = lease->SleepClaim || lease->SleepPending || lease->LowPowerClaim ||
                      lease->LowPowerPending || lease->HandoffPending || !lease->Frozen.empty();
    if (saveErr && journalPublished(saveErr))
      return fail(Reason::kJournalDurabilityUnverified, joined);
    if (saveErr || left) return fail(Reason::kRecoveryFailed, joined);
    // Nothing remains to undo: the collected errors are moot.
  }

  // On failure the lease stays, even when the cleared record was published:
  // the old record may still come back, and clearing again is harmless.
  if (base::Error err = journal->Save(std::nullopt)) return failSave(Reason::kJournalFailed, err);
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
    if (base::Error err = host->SetLowPower(false)) return err;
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
