/*
 * Holds one shared error object, which lets callers recognise it by identity.
 */
#include "keepawake/engine/types.h"

namespace keepawake::engine {

const base::Error& errLidStateChanged() {
  static const base::Error kErr = CodeError(code::kLidStateChanged);
  return kErr;
}

}  // namespace keepawake::engine
