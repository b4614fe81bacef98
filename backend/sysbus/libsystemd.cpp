/*
 * Opens libsystemd with dlopen and fills a table of function pointers from it, one per name in the
 * header's macro list. The attempt runs once, and its outcome, good or bad, is kept in a
 * function-local static that the entry points share. LoadLibsystemd reports a failure as an error
 * while Loaded aborts on one, so a successful LoadLibsystemd has to come first.
 */
#include "sysbus/libsystemd.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace sysbus {

namespace {

constexpr const char* kSoname = "libsystemd.so.0";

struct Loading {
  Libsystemd functions;
  std::string failure;  // empty once every function was found
};

Loading Load() {
  Loading out;
  // RTLD_NOW: a missing symbol shows here, not at the first call of it.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.failure = std::string("load ") + kSoname + ": " + (why ? why : "unknown error");
    return out;
  }
// For sd_notify this looks up "sd_notify", casts it to the type the systemd header declares, and
// on null returns from Load itself.
#define SYSBUS_LIBSYSTEMD_BIND(name)                                                \
  out.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (out.functions.name == nullptr) {                                              \
    out.failure = std::string(kSoname) + " has no " #name;                          \
    return out;                                                                     \
  }
  SYSBUS_LIBSYSTEMD_FUNCTIONS(SYSBUS_LIBSYSTEMD_BIND)
#undef SYSBUS_LIBSYSTEMD_BIND
  return out;
}

const Loading& Once() {
  static const Loading kLoading = Load();
  return kLoading;
}

}  // namespace

base::Result<const Libsystemd*> LoadLibsystemd() {
  const Loading& l = Once();
  if (!l.failure.empty()) return base::Error::New(l.failure);
  return &l.functions;
}

const Libsystemd& Loaded() {
  const Loading& l = Once();
  if (!l.failure.empty()) std::abort();  // no bus or message can exist without it
  return l.functions;
}

base::Error NotifyReady() {
  // secure_getenv also yields null in a setuid process, which then counts as not asked.
  if (::secure_getenv("NOTIFY_SOCKET") == nullptr) return {};
  base::Result<const Libsystemd*> sd = LoadLibsystemd();
  if (!sd.Ok()) return sd.Error();
  if (int r = (*sd)->sd_notify(0, "READY=1"); r < 0) return base::Errno(-r, "tell systemd ready");
  return {};
}

}  // namespace sysbus
