// The probe's fixed root: the program's fixed value (keepawake/protocol/settings.h).
#include "keepawake/host/power_probe.h"
#include "keepawake/protocol/settings.h"

namespace keepawake::host {

const std::string& PowerRoot() {
  static const std::string kRoot(keepawake::settings::PowerRoot());
  return kRoot;
}

}  // namespace keepawake::host
