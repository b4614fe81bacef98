/* The C-linkage boundary between the native half and the engine side (the
 * client bridge's own C API is client/guard_client.h).
 * Returned texts are allocated with malloc and freed by the receiver.
 * Each section is filled by the component that implements it. */
#ifndef GUARD_KEEPAWAKE_HOST_GUARD_NATIVE_H
#define GUARD_KEEPAWAKE_HOST_GUARD_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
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

/* --- eligibility and signing identity --- */

/* 1 when the daemon may serve (supported system, effective user root, own
 * signature as "com.korvan.quor.keepawake" with a well-formed team), else 0. */
int32_t quorGuardDaemonEligible(void);
/* The team of this program's own signature when its identifier is exactly
 * `expected` and the team is well formed; malloc'ed, or null. */
char *quorGuardSigningTeam(const char *expected);

/* --- power-source probe --- */

/* {"battery","charging","thermal"[,"lidClosed"][,"percent"]} as JSON,
 * malloc'ed and owned by the caller; null only when it cannot be written. */
char *quorGuardPowerJSON(void);
/* The lid: 1 closed, 0 open, -1 unknown. */
int32_t quorGuardClamshell(void);

/* --- process table, signals and peers --- */

/* What the identity test read of a process. */
typedef struct QuorGuardProcessRecord {
  int32_t ppid;
  uint32_t uid;   /* effective */
  uint32_t gid;   /* effective */
  uint64_t start; /* microseconds since the epoch */
  int32_t stopped;
  char name[33];  /* short name, NUL-terminated */
} QuorGuardProcessRecord;

/* 1 when pid (2 or more) is the process of effective user uid that started at
 * start (not 0), with parent `parent` unless parent is negative; the record
 * (may be null) is filled then. Else 0. */
int32_t quorGuardProcessMatches(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                                QuorGuardProcessRecord *record);
/* The process table as a JSON array, malloc'ed; null when the table cannot be
 * read, holds more than 4096 processes, or cannot be written. */
char *quorGuardProcessesJSON(void);
/* Stops (stop != 0) or resumes one verified process. 0 done (or a resume of a
 * process that was not stopped), 1 refused, 2 already stopped, 3 not sent,
 * 4 the process stopped matching while waiting, 5 no change within 20 x 5 ms. */
int32_t quorGuardSignal(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                        const char *executable, int32_t stop);
/* 1 when that exact process (id, effective user, start) lives, else 0. */
int32_t quorGuardPeerAlive(int32_t pid, uint32_t uid, uint64_t start);
/* Its effective group id, or -1 when that exact process cannot be verified. */
int64_t quorGuardPeerGID(int32_t pid, uint32_t uid, uint64_t start);
/* The kernel's boot identifier, malloc'ed; null when unknown. */
char *quorGuardBootID(void);
/* 1 when the open file carries no extended ACL entries, else 0. */
int32_t quorGuardPrivateACL(int32_t fd);
/* Start of process pid in microseconds since the epoch; 0 when unreadable. */
uint64_t quorGuardProcessStart(int32_t pid);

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
