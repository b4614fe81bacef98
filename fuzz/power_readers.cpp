// Readers of the power tool's output. Properties: a sleep setting is read
// only from text that names it, and a battery's low-power setting only from
// text with a "Battery Power:" section.
#include "fuzz/check.h"
#include "keepawake/host/power.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  base::Result<bool> sleep = keepawake::ParseSleepDisabled(text);
  if (sleep.ok())
    fuzz::Check(text.find("SleepDisabled") != std::string_view::npos, "a sleep setting is named");
  std::optional<bool> low = keepawake::BatteryLowPower(text);
  if (low)
    fuzz::Check(text.find("Battery Power:") != std::string_view::npos, "low power is read in its section");
  return 0;
}
