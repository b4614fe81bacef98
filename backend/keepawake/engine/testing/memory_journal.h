// An in-memory journal for engine tests: keeps the saved lease, records
// every accepted save as its JSON, and fails on request, plainly (nothing
// stored) or as published but unconfirmed (stored, error returned).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/engine/host.h"

namespace keepawake::engine::testing {

// A save failure whose record nevertheless reached its final name.
base::Error PublishedFailure();

class MemoryJournal : public Journal {
 public:
  enum class Failure { kNone, kPlain, kPublished };

  std::optional<Lease> stored;
  std::vector<std::string> saves;  // JSON of each stored state; "null" for none
  int attempts = 0;
  base::Error load_error;
  // Called with the new state before it is stored (or refused).
  std::function<void(const std::optional<Lease>&)> on_save;

  // The next save fails this way; kNone queues a success.
  void FailNext(Failure how) { failures_.push_back(how); }
  // The lease as last stored, parsed back from its JSON.
  std::optional<Lease> Reloaded() const;

  base::Result<std::optional<Lease>> Load() override;
  base::Error Save(const std::optional<Lease>& lease) override;

 private:
  std::deque<Failure> failures_;
};

}  // namespace keepawake::engine::testing
