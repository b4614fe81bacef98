// The sysfs power reader over a small tree written from the input into a
// private directory: the input's pieces, split at NUL bytes, become the
// attribute files of two batteries, a mains supply, a lid and a thermal zone
// in the order below (a missing piece: no file). Properties: the reading is
// the same twice; a percentage, when there is one, lies within 0..100 and
// comes with a battery; the thermal level is 0..3; the lid is ReadLid's; the
// JSON text says the same.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "keepawake/host/power_probe.h"

namespace {

constexpr const char* kFiles[] = {
    "sys/class/power_supply/BAT0/type",
    "sys/class/power_supply/BAT0/capacity",
    "sys/class/power_supply/BAT0/energy_now",
    "sys/class/power_supply/BAT0/energy_full",
    "sys/class/power_supply/BAT0/charge_now",
    "sys/class/power_supply/BAT0/charge_full",
    "sys/class/power_supply/BAT1/type",
    "sys/class/power_supply/BAT1/capacity",
    "sys/class/power_supply/BAT1/energy_now",
    "sys/class/power_supply/BAT1/energy_full",
    "sys/class/power_supply/BAT1/scope",
    "sys/class/power_supply/AC/type",
    "sys/class/power_supply/AC/online",
    "proc/acpi/button/lid/LID0/state",
    "sys/class/thermal/thermal_zone0/temp",
    "sys/class/thermal/thermal_zone0/trip_point_0_type",
    "sys/class/thermal/thermal_zone0/trip_point_0_temp",
};

// The private root, made once with its directories; removed at exit.
const std::string& Root() {
  static const std::string* root = [] {
    char tmpl[] = "/tmp/fuzz_power_probe.XXXXXX";
    fuzz::Check(::mkdtemp(tmpl) != nullptr, "a private directory");
    auto* r = new std::string(tmpl);
    for (const char* file : kFiles) {
      std::string path = *r + "/" + file;
      for (std::size_t at = r->size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Root(), ignored);
    });
    return r;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = Root();
  std::string_view rest = fuzz::Bytes(data, size);
  bool more = !rest.empty();
  for (const char* file : kFiles) {
    const std::string path = root + "/" + file;
    ::unlink(path.c_str());
    if (!more) continue;
    more = rest.find('\0') != std::string_view::npos;
    auto [piece, after] = fuzz::SplitAtNul(rest);
    rest = after;
    std::ofstream(path, std::ios::binary).write(piece.data(), std::streamsize(piece.size()));
  }

  const keepawake::Power r = keepawake::host::ReadPower(root);
  fuzz::Check(r == keepawake::host::ReadPower(root), "the reading is deterministic");
  if (r.Percent) {
    fuzz::Check(*r.Percent >= 0 && *r.Percent <= 100, "the percentage is within 0..100");
    fuzz::Check(r.Battery, "a percentage comes with a battery");
  }
  fuzz::Check(r.Thermal >= 0 && r.Thermal <= 3, "the thermal level is 0..3");
  fuzz::Check(r.LidClosed == keepawake::host::ReadLid(root), "the lid is ReadLid's");
  fuzz::Check(!r.SleepDisabled && !r.LowPower, "the probe leaves the tool's settings unset");

  const std::optional<std::string> text = keepawake::host::PowerJson(r);
  fuzz::Check(text.has_value(), "the reading has a JSON text");
  const nlohmann::json j = nlohmann::json::parse(text.value_or(""), nullptr, false);
  fuzz::Check(
      j.is_object() && j.value("battery", !r.Battery) == r.Battery &&
          j.value("thermal", std::int64_t{-1}) == r.Thermal &&
          (r.Percent ? j.value("percent", std::int64_t{-1}) == *r.Percent : !j.contains("percent")),
      "the JSON text says the same");
  return 0;
}
