// The power-tool stand-in's state file. Property: what it accepts it writes
// back in a form that reads the same, and that form is stable.
#include "fuzz/check.h"
#include "tools/pmset/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Result<pmset::Settings> s = pmset::Parse(fuzz::Bytes(data, size));
  if (!s.Ok()) return 0;
  const std::string text = pmset::Format(*s);
  base::Result<pmset::Settings> again = pmset::Parse(text);
  fuzz::Check(again.Ok(), "the written form reads");
  fuzz::Check(again->sleep_disabled == s->sleep_disabled &&
                  again->battery_low_power == s->battery_low_power,
              "the written form reads the same");
  fuzz::Check(pmset::Format(*again) == text, "the written form is stable");
  return 0;
}
