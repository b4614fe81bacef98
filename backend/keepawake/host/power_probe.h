// The power-source probe: batteries and external power from the power-supply
// class, the thermal state from the thermal zones, the lid from the ACPI
// button, all read under a root directory (GUARD_POWER_ROOT in the program).
#pragma once

#include <optional>
#include <string>

#include "keepawake/protocol/records.h"

namespace keepawake::host {

// What the probe reads of the Power record: Battery, Charging, Thermal (0
// nominal, 1 fair, 2 serious, 3 critical), LidClosed and Percent; the two
// settings stay unset (the host reads them from the power tool). Never
// fails: what cannot be read counts as unknown, and a battery is assumed
// unless both the supply list and every supply's type could be read.
Power ReadPower(const std::string& root);
// The lid: closed, open, or unknown when no lid reports a state.
std::optional<bool> ReadLid(const std::string& root);
// The reading as the probe's JSON text (CurrentPowerJson); none when it
// cannot be written.
std::optional<std::string> PowerJson(const Power& reading);

// The root that the program reads under.
const std::string& PowerRoot();

}  // namespace keepawake::host
