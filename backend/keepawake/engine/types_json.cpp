// The JSON form of the engine's own records, as the journal keeps them.
#include "keepawake/engine/types.h"
#include "keepawake/protocol/record_fields.h"

namespace keepawake::engine {

template <RecordOf<Peer> R, class F>
void Fields(R& v, F&& f) {
  f("UID", v.UID);
  f("PID", v.PID);
  f("Start", v.Start);
  f("Pre", v.Pre);
}

template <RecordOf<Lease> R, class F>
void Fields(R& v, F&& f) {
  f("id", v.ID);
  f("peer", v.Peer);
  f("boot", v.Boot);
  f("deadline", v.Deadline);
  f("started", v.Started);
  f("config", v.Config);
  f("sleepClaim", v.SleepClaim);
  f("sleepPending", v.SleepPending, kUnlessEmpty);
  f("handoffPending", v.HandoffPending, kUnlessEmpty);
  f("handoffPeer", v.HandoffPeer);
  f("lowPowerClaim", v.LowPowerClaim);
  f("lowPowerPending", v.LowPowerPending, kUnlessEmpty);
  f("frozen", v.Frozen);
  f("reason", v.Reason);
}

}  // namespace keepawake::engine

// Explicit instantiations belong to the templates' own namespace.
namespace keepawake {
KEEPAWAKE_JSON_RECORD(engine::Peer)
KEEPAWAKE_JSON_RECORD(engine::Lease)
}  // namespace keepawake
