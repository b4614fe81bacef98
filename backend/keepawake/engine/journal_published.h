// Whether a failed journal save is published but unconfirmed: the new
// record is in place, so a restart may read it.
#pragma once

#include "base/error.h"

namespace keepawake {

bool journalPublished(const base::Error& err);

}  // namespace keepawake
