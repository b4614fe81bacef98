// What a build of the daemon puts between the engine and the machine. The
// programs we ship put nothing there (plain_build.cpp); the crash-injection
// build (keepawake/faults) links its own definition instead, which kills the
// daemon at chosen steps, so none of that code is ever in a shipped program.
#pragma once

#include <memory>

#include "keepawake/engine/host.h"
#include "keepawake/host/native_host.h"

namespace keepawake::daemon {

// Called once, before the engine is built over `host` and `journal`.
void AdaptForBuild(keepawake::host::NativeHostOptions& host,
                   std::shared_ptr<engine::Journal>& journal);

}  // namespace keepawake::daemon
