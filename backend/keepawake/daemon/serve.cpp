// The service's C entry, alone in its file: a test that stands in for the
// service defines its own, and the archive then never brings this one in.
#include "keepawake/daemon/daemon_native.h"
#include "keepawake/daemon/service.h"

extern "C" void quorGuardServe(void) { keepawake::native::Serve(); }
