// Pausing the configured applications while the lid is closed, one process
// at a time with two journal writes each, and continuing them.
#include <algorithm>

#include "keepawake/engine/engine.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/engine/recovery_rows.h"

namespace keepawake {

// Stops the processes that PlanPause picks from the host's table, and continues them through
// resume(), with lease->Frozen as the shared record between the two. pause() journals Frozen as it
// goes, so an early error return leaves what was stopped so far on record for a later resume().
// resume() compares that record with a new process table and keeps the entries it could not
// continue. Both need lease to be set, and both write rows, the per-application status.
base::Error Engine::pause() {
  const std::vector<std::string>& apps = lease->Config.AppList();
  // One pausing pass at a time.
  if (!lease->Frozen.empty() || apps.empty()) return {};
  base::Result<std::vector<Process>> table = host->Processes();
  if (!table.ok()) return table.error();

  std::optional<bool> idle;
  base::Error containerErr;
  if (std::any_of(apps.begin(), apps.end(), [](const std::string& a) { return NamesDocker(a); })) {
    if (auto* probe = dynamic_cast<DockerProbe*>(host.get())) {
      base::Result<bool> checked = probe->DockerIdle(lease->Peer);
      if (checked.ok())
        idle = *checked;
      else
        containerErr = checked.error();
    } else {
      containerErr = CodeError(code::kContainerStatusUnverified);
    }
  }

  // The process table and the container probe take time, in which the owner can exit or the lease
  // run out, so both are checked after them.
  if (!host->PeerAlive(lease->Peer) || !unexpired(now())) return CodeError(code::kStaleOwner);
  base::Result<keepawake::Power> reading = host->Power();
  if (!reading.ok()) return reading.error();
  if (!reading->LidClosed) return CodeError(code::kLidStateUnavailable);
  if (!*reading->LidClosed) return errLidStateChanged();

  PausePlan plan = PlanPause(*table, lease->Peer, apps, idle);
  // An empty idle differs from true as well, so a failed probe and running containers both come
  // here, and containerErr tells them apart.
  if (idle != true) {
    for (AppRow& row : plan.rows)
      if (NamesDocker(row.Bundle))
        row.Reason = containerErr ? row::kContainerStatusUnverified : row::kContainersRunning;
  }
  rows = std::move(plan.rows);

  for (Process& p : annotatePauseApps(std::move(plan.processes), apps)) {
    // Processes stopped before the limit was met stay in Frozen for resume() to continue.
    if (lease->Frozen.size() >= kMaxFrozen) return CodeError(code::kTooManyProcesses);
    // Written ahead: a crash from here on leaves an entry that is never
    // continued blindly.
    p.Stopped = false;
    lease->Frozen.push_back(p);
    if (base::Error err = save()) return err;
    if (!host->PeerAlive(lease->Peer) || !unexpired(now())) return CodeError(code::kStaleOwner);
    base::Result<keepawake::Power> again = host->Power();
    if (!again.ok()) return again.error();
    if (!again->LidClosed) return CodeError(code::kLidStateUnavailable);
    if (!*again->LidClosed) {
      // The entry just added has had no stop signal, so resume() normally finds it running and
      // drops it, while the confirmed ones before it are continued.
      if (base::Error err = resume()) return err;
      return errLidStateChanged();
    }
    // If the signal fails, the entry stays unconfirmed, and resume() will not continue it on its
    // own account.
    if (base::Error err = host->Signal(p, true)) return err;
    lease->Frozen.back().Stopped = true;
    if (base::Error err = save()) return err;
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
  // After a reboot the recorded PIDs may belong to other processes, so the record is dropped
  // without any signal.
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
    // A PID can be reused, so the user and start time must match too.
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
    if (base::Error err = host->Signal(entry, false)) {
      kept.push_back(entry);
      errs.push_back(base::Wrap("resume: ", err));
    }
  }
  // A failed entry does not end the loop, and the shortened record is saved even then, so
  // processes already continued leave the journal.
  lease->Frozen = kept;
  errs.push_back(save());
  updateRecoveryRows(rows, kept);
  return base::Error::Join(std::move(errs));
}

}  // namespace keepawake
