/* The C-linkage boundary between the native half and the engine side.
 * Returned texts are allocated with malloc and freed by the receiver.
 * Each section is filled by the component that implements it. */
#ifndef GUARD_KEEPAWAKE_NATIVE_GUARD_NATIVE_H
#define GUARD_KEEPAWAKE_NATIVE_GUARD_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- engine side: request entry and service callbacks --- */

/* --- native service: listener, connections, status push --- */

/* --- eligibility and signing identity --- */

/* --- power-source probe --- */

/* --- process table, signals and peers --- */

/* --- lid watcher --- */

/* --- client bridge --- */

#ifdef __cplusplus
}
#endif

#endif
