#include "keepawake/engine/types.h"

namespace keepawake {

const base::Error& errLidStateChanged() {
  static const base::Error kErr = CodeError(code::kLidStateChanged);
  return kErr;
}

}  // namespace keepawake
