// Readers of the power tool's output. Properties: the sleep setting is read
// only from a text with the system-wide section, and is on only where that
// text names it; a battery's low-power setting is known only from a text
// with a "Battery Power:" section.
#include "fuzz/check.h"
#include "keepawake/host/power.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  base::Result<bool> sleep = keepawake::host::ParseSleepDisabled(text);
  if (sleep.Ok()) {
    fuzz::Check(text.find("System-wide power settings:") != std::string_view::npos,
                "a sleep setting is read in its section");
    // A section without the setting reads as off.
    if (*sleep)
      fuzz::Check(text.find("SleepDisabled") != std::string_view::npos, "sleep off is named");
  }
  std::optional<bool> low = keepawake::host::BatteryLowPower(text);
  if (low)
    fuzz::Check(text.find("Battery Power:") != std::string_view::npos,
                "low power is read in its section");
  return 0;
}
