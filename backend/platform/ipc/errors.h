// Why a connection ended. Each is a fixed error, recognised by identity
// through any wrapping (err.Is(ipc::ErrPeerGone())).
#pragma once

#include "base/error.h"

namespace ipc {

const base::Error& ErrCanceled();        // "connection canceled"
const base::Error& ErrPeerGone();        // "peer closed the connection"
const base::Error& ErrInvalidFrame();    // "invalid frame"
const base::Error& ErrPeerRefused();     // "peer refused"
const base::Error& ErrPeerNotReading();  // "peer is not reading"
const base::Error& ErrUnavailable();     // "service unavailable"
// The service turned the connection away because it is short of resources
// (descriptors, memory): not a refusal, worth trying again later.
const base::Error& ErrShortOfResources();  // "service short of resources"

// The failure is the system's lack of a resource (EMFILE, ENFILE, ENOBUFS,
// ENOMEM anywhere in its chain), not a verdict on the peer.
bool IsShortOfResources(const base::Error& err);

// "<identity's text>: <detail>", testable as `identity` and, when given, as
// `cause` (and its payloads).
base::Error Tagged(const base::Error& identity, std::string_view detail, base::Error cause = {});

}  // namespace ipc
