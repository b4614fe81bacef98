#include "keepawake/engine/dispatch.h"

#include <nlohmann/json.hpp>

#include "keepawake/protocol/records_json.h"

namespace keepawake::engine {

namespace {

bool SameBesidesRevision(Snapshot a, const Snapshot& b) {
  a.Revision = b.Revision;
  return a == b;
}

base::Result<Request> Decode(std::string_view text) {
  // Size and NUL are checked before any parsing.
  if (text.empty() || text.size() > kMaxRequestBytes || text.find('\0') != std::string_view::npos)
    return CodeError(code::kInvalidRequest);
  // The parser refuses anything but white space after the one value.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return CodeError(code::kInvalidRequest);
  base::Result<Request> req = FromJson<Request>(doc, UnknownKeys::kRefuse);
  if (!req.Ok()) return CodeError(code::kInvalidRequest);
  return req;
}

}  // namespace

base::Result<Request> decodeDaemonRequest(std::string_view text) {
  // The status request exactly as clients write it is nearly every request
  // the daemon gets: decoded once, not parsed again each time.
  constexpr std::string_view kPlainStatus = R"({"method":"status"})";
  if (text == kPlainStatus) {
    static const Request kDecoded = *Decode(kPlainStatus);
    return kDecoded;
  }
  return Decode(text);
}

Peer daemonRequestOwner(Engine& engine, const Peer& requester) {
  std::optional<Peer> owner = engine.LeasePeer();
  if (owner && owner->UID == requester.UID) return *owner;
  return requester;
}

Snapshot UnsupportedStatus() {
  Snapshot s;
  s.Phase = Phase::kUnsupported;
  s.Reason = Reason::kDaemonUnavailable;
  s.Power = Power{};  // written as an empty reading, as every daemon status carries one
  return s;
}

StatusResult dispatchDaemonRequest(Engine* engine, const Peer& requester,
                                   const StatusCallback& status_callback, const Request& request) {
  if (!engine) return {UnsupportedStatus(), CodeError(code::kDaemonUnavailable)};
  const Peer owner = daemonRequestOwner(*engine, requester);
  const Snapshot before = engine->Snapshot(owner);

  const std::string& m = request.Method;
  StatusResult out;
  bool change = true;
  if (m == "status") {
    out.status = engine->Snapshot(requester);
    change = false;
  } else if (m == "start") {
    out = engine->Start(requester, request.Config);
  } else if (m == "extend") {
    out = engine->Extend(requester, request.SessionID, request.Seconds);
  } else if (m == "end") {
    out = engine->End(requester, request.SessionID);
  } else if (m == "recover") {
    out = engine->Recover(requester, request.SessionID);
  } else if (m == "handoff-prepare") {
    out = engine->PrepareHandoff(requester, request.SessionID);
  } else if (m == "handoff") {
    out = engine->Handoff(requester, request.SessionID, request.Enabled);
  } else if (m == "handoff-abort") {
    out = engine->AbortHandoff(requester, request.SessionID);
  } else {
    out = {engine->Snapshot(requester), CodeError(code::kUnsupportedOperation)};
    change = false;
  }

  Snapshot after = engine->Snapshot(owner);
  Peer push_to = owner;
  if (m == "start" && after.SessionID != before.SessionID) {
    // A new lease: tell its owner, who is the requester.
    after = engine->Snapshot(requester);
    push_to = requester;
  }
  // Two separately locked readings: a heuristic, and the push carries `after`.
  // Compared only when it decides (never for a status request).
  if (change && status_callback &&
      (out.error.Ok() ||
       (out.status.Phase == Phase::kRecoveryNeeded && !SameBesidesRevision(before, after))))
    status_callback(push_to, out.error, after);
  return out;
}

}  // namespace keepawake::engine
