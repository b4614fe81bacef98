// Readers of the power-management tool's output: the machine-wide sleep
// setting ("-g live") and the battery low-power setting ("-g custom").
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace keepawake::host {

// SleepDisabled of the system-wide section. Any ambiguity is an error: the
// engine compares this reading with the setting it claimed.
base::Result<bool> ParseSleepDisabled(std::string_view output);

// lowpowermode (else powermode) of the "Battery Power:" section; unknown
// (nullopt) on any ambiguity. Never fails.
std::optional<bool> BatteryLowPower(std::string_view output);

}  // namespace keepawake::host
