// The status push: the reply text the engine made for one peer goes, byte for
// byte, to every live connection of that peer.
#include <string>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/daemon/service.h"
#include "keepawake/protocol/native_text.h"
#include "keepawake/protocol/service_protocol.h"

extern "C" void quorGuardNotify(const char* json, uint32_t uid, int32_t pid, uint64_t start) {
  using namespace keepawake::native;
  if (!json) return;
  try {
    std::string bytes(json);
    if (!IsUtf8(bytes)) return;
    auto reply = quorGuardJSONDictionary(&bytes);
    if (!reply) return;
    quorGuardObserveStatus(*reply);
    ServiceState* s = Service();
    if (!s) return;
    // Posted, never run here: the caller may be the server queue itself, in
    // the middle of a request.
    s->serverQueue->Async([s, bytes = std::move(bytes), uid, pid, start] {
      for (const auto& entry : s->connectionList) {
        if (entry->dead || !entry->connection || entry->uid != uid || entry->pid != pid ||
            entry->start != start)
          continue;
        ipc::Message push;
        push.Set(std::string(kStatusKey), bytes);
        // A failed send is that connection's own error event to report.
        (void)entry->connection->Send(push);
      }
    });
  } catch (const std::exception&) {
    // Out of memory: the push is dropped; nothing may cross the C boundary.
  }
}
