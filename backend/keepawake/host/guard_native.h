/* The machine probes' C-linkage functions (the daemon's own boundary with
 * them; the client bridge's C API is client/guard_client.h, the peer
 * identity functions are in protocol/process_identity.h).
 * Returned texts are allocated with malloc and freed by the receiver. */
#ifndef GUARD_KEEPAWAKE_HOST_GUARD_NATIVE_H
#define GUARD_KEEPAWAKE_HOST_GUARD_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* --- process table and signals (peers: protocol/process_identity.h) --- */

/* The process table as a JSON array, malloc'ed; null when the table cannot be
 * read, holds more than 4096 processes, or cannot be written. */
char *quorGuardProcessesJSON(void);
/* Stops (stop != 0) or resumes one verified process. 0 done (or a resume of a
 * process that was not stopped), 1 refused, 2 already stopped, 3 not sent,
 * 4 the process stopped matching while waiting, 5 no change within 20 x 5 ms. */
int32_t quorGuardSignal(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                        const char *executable, int32_t stop);
/* The kernel's boot identifier, malloc'ed; null when unknown. */
char *quorGuardBootID(void);
/* 1 when the open file carries no extended ACL entries, else 0. */
int32_t quorGuardPrivateACL(int32_t fd);

#ifdef __cplusplus
}
#endif

#endif
