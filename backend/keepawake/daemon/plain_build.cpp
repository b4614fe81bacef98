// The shipped daemon: the engine reaches the machine and the journal directly.
#include "keepawake/daemon/build_hooks.h"

namespace keepawake {

void AdaptForBuild(NativeHostOptions& /*host*/, std::shared_ptr<Journal>& /*journal*/) {}

}  // namespace keepawake
