#include "platform/ipc/io.h"

namespace ipc {

const std::shared_ptr<platform::Loop>& IoLoop() {
  // Never destroyed: connections may still be open while the process exits.
  static auto* loop = new std::shared_ptr<platform::Loop>(platform::Loop::Start("ipc-io", 1));
  return *loop;
}

}  // namespace ipc
