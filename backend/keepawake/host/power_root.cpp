// The probe's fixed root: the program's fixed value (keepawake/protocol/settings.h).
#include "keepawake/host/power_probe.h"
#include "keepawake/protocol/settings.h"

namespace keepawake::native {

const std::string& PowerRoot() {
  static const std::string root(keepawake::settings::PowerRoot());
  return root;
}

}  // namespace keepawake::native
