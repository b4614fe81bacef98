#include "keepawake/daemon/native_callback.h"

#include <string_view>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/engine/dispatch.h"
#include "keepawake/engine/lease_log.h"
#include "keepawake/engine/types_json.h"
#include "keepawake/protocol/native_text.h"

namespace keepawake {

std::atomic<Engine*> daemonEngine{nullptr};

namespace {

// The reply when the real one cannot be encoded.
constexpr std::string_view kInvalidReply = R"({"error":"invalid-reply","status":{"apps":[]}})";

Peer PeerOf(std::uint32_t uid, std::int32_t pid, std::uint64_t start, std::int32_t pre) {
  return Peer{uid, pid, start, pre == 1};
}

}  // namespace

std::string encodeReply(const Snapshot& status, const base::Error& err) {
  return ToJson(Reply{status, err.message()});
}

void notifyDaemonStatus(const Peer& peer, const base::Error& err, const Snapshot& status) {
  std::string text;
  try {
    text = encodeReply(status, err);
  } catch (...) {
    return;  // nothing is sent when the status cannot be encoded
  }
  // The native side copies what it keeps; its Pre is not part of the match.
  quorGuardNotify(text.c_str(), peer.UID, static_cast<std::int32_t>(peer.PID), peer.Start);
}

}  // namespace keepawake

extern "C" char* quorGuardDispatch(const char* request, std::uint32_t uid, std::int32_t pid,
                                   std::uint64_t start, std::int32_t pre) {
  using namespace keepawake;
  try {
    const Peer requester = PeerOf(uid, pid, start, pre);
    Engine* engine = daemonEngine.load();
    StatusResult out;
    base::Result<Request> req = decodeDaemonRequest(request ? std::string_view(request) : "");
    if (req.ok())
      out = dispatchDaemonRequest(engine, requester, notifyDaemonStatus, *req);
    else
      out.error = req.error();
    if (engine && out.status.Phase == Phase::kNone) out.status = engine->Snapshot(requester);
    if (engine) ObserveLease(*engine);
    return native::DupText(encodeReply(out.status, out.error));
  } catch (...) {
    // Nothing may cross the C boundary; the fixed reply still says why.
    return native::DupText(kInvalidReply);
  }
}
