/*
 * Instantiates the JSON functions for each wire record, so other units can link to them through
 * records_json.h.
 */
#include "keepawake/protocol/records_json.h"

#include "keepawake/protocol/record_fields.h"

namespace keepawake {

KEEPAWAKE_JSON_RECORD(Config)
KEEPAWAKE_JSON_RECORD(Process)
KEEPAWAKE_JSON_RECORD(Power)
KEEPAWAKE_JSON_RECORD(AppRow)
KEEPAWAKE_JSON_RECORD(Snapshot)
KEEPAWAKE_JSON_RECORD(Reply)
KEEPAWAKE_JSON_RECORD(Request)

}  // namespace keepawake
