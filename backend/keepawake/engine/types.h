// What only the engine and its journal keep: the lease and its owner's
// identity. The records on the wire are the protocol's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "keepawake/protocol/records.h"

namespace keepawake::engine {

// Identity of one client process. The same peer only when all four agree.
struct Peer {
  std::uint32_t UID = 0;
  std::int64_t PID = 0;
  std::uint64_t Start = 0;  // microseconds since the epoch
  bool Pre = false;

  bool operator==(const Peer&) const = default;
};

// The one claim the engine holds; journalled before every machine change.
struct Lease {
  std::string ID;
  engine::Peer Peer;
  std::string Boot;
  std::int64_t Deadline = 0;
  std::int64_t Started = 0;
  keepawake::Config Config;
  bool SleepClaim = false;
  bool SleepPending = false;
  bool HandoffPending = false;
  engine::Peer HandoffPeer;
  bool LowPowerClaim = false;
  bool LowPowerPending = false;
  std::vector<Process> Frozen;
  // Not set by this daemon; a text found in the journal is kept as it is
  // and written back unchanged.
  std::string Reason;

  bool operator==(const Lease&) const = default;
};

// The most processes one lease keeps stopped.
inline constexpr std::size_t kMaxFrozen = 256;

// "lid-state-changed", recognised by identity: the lid moved while a pause
// or resume ran, so the next tick acts again.
const base::Error& errLidStateChanged();

}  // namespace keepawake::engine
