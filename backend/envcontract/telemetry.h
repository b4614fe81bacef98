// The contract's log: each (event, lane, key) is written once per process,
// as one information line on standard error.
#pragma once

#include <string_view>

namespace envcontract {

void recordTelemetry(std::string_view event, std::string_view lane, std::string_view key);

}  // namespace envcontract
