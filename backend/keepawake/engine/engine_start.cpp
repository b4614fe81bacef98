// Lease start: checks, then the lease is journalled with a pending sleep
// claim before sleep is disabled, and the claim confirmed after a readback.
#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "keepawake/engine/engine.h"
#include "keepawake/engine/journal_published.h"

namespace keepawake {

namespace {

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

}  // namespace

StatusResult Engine::Start(const Peer& requester, const Config& config) {
  std::lock_guard lock(mu);
  if (!TrustedOwner(requester)) return result(requester, CodeError(code::kUntrustedOwner));
  if (base::Error err = config.Validate()) return result(requester, err);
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
  if (err) return result(requester, err);
  phase = Phase::kStarting;
  reason = Reason::kNone;

  // retryAt is left as it was, so the next tick normally undoes the start at once.
  auto unverified = [&](base::Error e) {
    phase = Phase::kRecoveryNeeded;
    reason = Reason::kStartUnverified;
    return result(requester, std::move(e));
  };
  if (base::Error set = host->SetSleep(true)) return unverified(set);
  base::Result<keepawake::Power> readback = host->Power();
  if (!readback.ok()) return unverified(readback.error());
  power = *readback;
  if (!readback->SleepDisabled) return unverified(CodeError(code::kSleepReadbackMismatch));

  lease->SleepPending = false;
  lease->SleepClaim = true;
  phase = Phase::kRunning;
  if (base::Error save_err = save()) {
    // The confirmed claim is kept in memory; the journal may hold the pending one.
    phase = Phase::kRecoveryNeeded;
    reason =
        journalPublished(save_err) ? Reason::kJournalDurabilityUnverified : Reason::kJournalFailed;
    return result(requester, save_err);
  }
  return result(requester, {});
}

}  // namespace keepawake
