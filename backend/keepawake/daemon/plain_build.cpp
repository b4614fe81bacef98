// The shipped daemon: the engine reaches the machine and the journal directly.
#include "keepawake/daemon/build_hooks.h"

namespace keepawake::daemon {

void AdaptForBuild(keepawake::host::NativeHostOptions& /*host*/,
                   std::shared_ptr<engine::Journal>& /*journal*/) {}

}  // namespace keepawake::daemon
