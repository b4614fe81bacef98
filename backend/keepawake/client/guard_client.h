/* The client bridge's C API: what an application links to reach the daemon.
 * Returned texts are allocated with malloc and freed by the receiver. */
#ifndef GUARD_KEEPAWAKE_CLIENT_GUARD_CLIENT_H
#define GUARD_KEEPAWAKE_CLIENT_GUARD_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers one request of the application (a JSON object as text). The reply
 * is compact JSON with "status" and "error", malloc'ed and owned by the
 * caller; null only when it cannot be written. Blocks for at most about 10 s. */
char *quorGuardClientCall(const char *request);
/* The status the client trusts now, as a reply text (malloc'ed). */
char *quorGuardCachedReply(void);
/* "apps", "request-location", "save-secret" or "network-status", answered
 * without the daemon; the reply text is malloc'ed. */
char *quorGuardLocalOperation(const char *request);
/* The reply with this client's hotspot progress as its status's "network";
 * malloc'ed, null when the reply is not a JSON object. */
char *quorGuardDecorateReply(const char *reply);
/* Applies a reply's local effects (activity, hotspot); request may be null. */
void quorGuardClientEffects(const char *reply, const char *request);
/* 1 while a hotspot join attempt executes, else 0. */
int32_t quorGuardEffectsInFlight(void);

#ifdef __cplusplus
}
#endif

#endif
