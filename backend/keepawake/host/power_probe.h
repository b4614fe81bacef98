// The power-source probe: batteries and external power from the power-supply
// class, the thermal state from the thermal zones, the lid from the ACPI
// button, all read under a root directory (GUARD_POWER_ROOT in the program).
#pragma once

#include <optional>
#include <string>

namespace keepawake::native {

struct PowerReading {
  bool battery = false;
  bool charging = false;
  int thermal = 0;  // 0 nominal, 1 fair, 2 serious, 3 critical
  std::optional<bool> lid_closed;
  std::optional<int> percent;
};

// Never fails: what cannot be read counts as unknown, and a battery is assumed
// unless both the supply list and every supply's type could be read.
PowerReading ReadPower(const std::string& root);
// The lid: closed, open, or unknown when no lid reports a state.
std::optional<bool> ReadLid(const std::string& root);
// The reading as the probe's JSON text; none when it cannot be written.
std::optional<std::string> PowerJson(const PowerReading& reading);

// The root that the program reads under.
const std::string& PowerRoot();

}  // namespace keepawake::native
