// The probe's fixed root: the program's fixed value (keepawake/settings.h).
#include "keepawake/native/power_probe.h"
#include "keepawake/settings.h"

namespace keepawake::native {

const std::string& PowerRoot() {
  static const std::string root(keepawake::settings::PowerRoot());
  return root;
}

}  // namespace keepawake::native
