/*
 * Asks atomicfile whether a failed save still published its record.
 */
#include "keepawake/engine/journal_published.h"

#include "internal/atomicfile/atomicfile.h"

namespace keepawake {

bool journalPublished(const base::Error& err) { return atomicfile::IsPublished(err); }

}  // namespace keepawake
