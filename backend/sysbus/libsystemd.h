// libsystemd, loaded when a bus or systemd's readiness notice is first needed.
// Linked, it and what it links (compression, crypto, capabilities) would be
// mapped, relocated and initialised at every start of every program here,
// about a millisecond each, while most runs never reach a bus. The library
// is looked up by its soname exactly as the dynamic linker looks up a linked
// one, and stays loaded for the life of the process.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include "base/result.h"

// Every function of libsystemd called here, outside tests.
#define SYSBUS_LIBSYSTEMD_FUNCTIONS(X) \
  X(sd_bus_new)                        \
  X(sd_bus_set_address)                \
  X(sd_bus_set_bus_client)             \
  X(sd_bus_negotiate_fds)              \
  X(sd_bus_start)                      \
  X(sd_bus_close_unref)                \
  X(sd_bus_call_async)                 \
  X(sd_bus_process)                    \
  X(sd_bus_wait)                       \
  X(sd_bus_slot_unref)                 \
  X(sd_bus_message_new_method_call)    \
  X(sd_bus_message_ref)                \
  X(sd_bus_message_unref)              \
  X(sd_bus_message_get_member)         \
  X(sd_bus_message_is_method_error)    \
  X(sd_bus_message_get_error)          \
  X(sd_bus_message_append)             \
  X(sd_bus_message_read)               \
  X(sd_bus_message_skip)               \
  X(sd_bus_message_enter_container)    \
  X(sd_bus_message_exit_container)     \
  X(sd_notify)

namespace sysbus {

struct Libsystemd {
// The argument is a function's name, not an expression.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define SYSBUS_LIBSYSTEMD_FIELD(name) decltype(&::name) name = nullptr;
  SYSBUS_LIBSYSTEMD_FUNCTIONS(SYSBUS_LIBSYSTEMD_FIELD)
#undef SYSBUS_LIBSYSTEMD_FIELD
};

// The library, loaded by the first call (from any thread), or why it could
// not be: not installed, or a function missing from it.
base::Result<const Libsystemd*> LoadLibsystemd();

// The library, for code that holds a bus or message, which exists only once
// LoadLibsystemd succeeded.
const Libsystemd& Loaded();

// Tells systemd that the service is ready, when systemd asked to be told
// (NOTIFY_SOCKET set); elsewhere nothing is loaded and nothing is sent.
base::Error NotifyReady();

}  // namespace sysbus
