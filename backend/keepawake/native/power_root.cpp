// The probe's fixed root, kept in its own unit so that builds for tests can
// link another value cheaply.
#include "keepawake/native/power_probe.h"

namespace keepawake::native {

const std::string& PowerRoot() {
  static const std::string root = GUARD_POWER_ROOT;
  return root;
}

}  // namespace keepawake::native
