/* The daemon's C-linkage boundary between its service and the engine side:
 * the request entry, the service callbacks, the status push, the service
 * itself and the lid watcher. Returned texts are allocated with malloc and
 * freed by the receiver. */
#ifndef GUARD_KEEPAWAKE_DAEMON_DAEMON_NATIVE_H
#define GUARD_KEEPAWAKE_DAEMON_DAEMON_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- engine side: request entry and service callbacks --- */

/* Decodes and dispatches one request of the peer (uid, pid, start in
 * microseconds since the epoch; pre is true exactly when 1). Returns the
 * reply JSON, malloc'ed and owned by the caller; null only when out of memory. */
char *quorGuardDispatch(const char *request, uint32_t uid, int32_t pid, uint64_t start,
                        int32_t pre);
/* One monitoring tick of the engine, then a status push. */
void quorGuardTick(void);
/* A client connection ended; session_id is the lease it started ("" if none). */
void quorGuardDisconnect(uint32_t uid, int32_t pid, uint64_t start, int32_t pre,
                         const char *session_id);
/* A lid reading for the queue named by handle: 1 closed, 0 open, negative unknown. */
void quorGuardLidEvent(uintptr_t handle, int32_t state);
/* The daemon's version, malloc'ed and owned by the caller. */
char *quorGuardAppVersion(void);
/* Implemented by the native service: pushes a status reply to the peer's
 * connections. json is only borrowed for the call. */
void quorGuardNotify(const char *json, uint32_t uid, int32_t pid, uint64_t start);

/* --- native service: listener, connections, status push --- */

/* Publishes the plain and the ".pre" service and runs the main loop on the
 * initial thread for the rest of the process; returns only when serving
 * cannot be set up (system, own signature, root, version, listeners). */
void quorGuardServe(void);

/* --- lid watcher --- */

/* Starts a watch whose events reach quorGuardLidEvent with `handle`: once
 * before this returns, then on every change. Null when it cannot be set up.
 * Runs on the main thread (waiting for it when called elsewhere). */
void *quorGuardWatchLid(uintptr_t handle);
/* Stops and releases a watch; no event follows. Null does nothing. */
void quorGuardUnwatchLid(void *watch);
/* The lid now: 1 closed, 0 open, -1 unknown. */
int32_t quorGuardLidState(void);
/* The watch's interest event (context: the watch): reports the lid now. */
void quorGuardLidChanged(void *context);

#ifdef __cplusplus
}
#endif

#endif
