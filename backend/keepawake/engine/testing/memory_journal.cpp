/*
 * Keeps the journalled lease in memory and plays scripted write failures. Save takes one queued
 * outcome per call, and Load returns whatever was stored last.
 */
#include "keepawake/engine/testing/memory_journal.h"

#include "internal/atomicfile/atomicfile.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::engine::testing {

base::Error PublishedFailure() {
  return atomicfile::NewPublishedError("/state/lease.json",
                                       base::Error::New("sync directory: input/output error"));
}

std::optional<Lease> MemoryJournal::Reloaded() const {
  // With no JSON lease to parse, stored is the answer, including a lease a test put there
  // directly.
  if (saves.empty() || saves.back() == "null") return stored;
  base::Result<Lease> back = ParseJson<Lease>(saves.back());
  if (!back.Ok()) return std::nullopt;
  return *back;
}

base::Result<std::optional<Lease>> MemoryJournal::Load() {
  if (!load_error.Ok()) return load_error;
  return stored;
}

base::Error MemoryJournal::Save(const std::optional<Lease>& lease) {
  ++attempts;
  if (on_save) on_save(lease);
  Failure how = Failure::kNone;
  if (!failures_.empty()) {
    how = failures_.front();
    failures_.pop_front();
  }
  if (how == Failure::kPlain) return base::Error::New("journal write failed");
  // Storing comes before the published failure is returned, so the caller gets an error although
  // Load already yields the new lease.
  stored = lease;
  saves.push_back(lease ? ToJson(*lease) : "null");
  if (how == Failure::kPublished) return PublishedFailure();
  return {};
}

}  // namespace keepawake::engine::testing
