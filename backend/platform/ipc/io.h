// The one event loop thread on which the transport does all socket I/O.
// Internal to the transport.
#pragma once

#include <memory>

#include "platform/queue/loop.h"

namespace ipc {

const std::shared_ptr<platform::Loop>& IoLoop();

}  // namespace ipc
