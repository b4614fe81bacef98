#include "keepawake/host/power_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/procfs.h"
#include "keepawake/host/guard_native.h"
#include "keepawake/protocol/native_text.h"

namespace keepawake::native {

namespace {

// Names in a directory, sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> List(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A small attribute file, trailing white space removed.
std::optional<std::string> ReadAttr(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::ReadAllFd(fd.get(), 4096, path);
  if (!text.ok()) return std::nullopt;
  std::string s = std::move(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::optional<std::int64_t> ReadInt(const std::string& path) {
  auto s = ReadAttr(path);
  if (!s) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || end != s->data() + s->size() || s->empty()) return std::nullopt;
  return v;
}

// now/full in percent, truncated; nothing unless 0 <= now <= full and full > 0.
std::optional<int> Percent(std::optional<std::int64_t> now, std::optional<std::int64_t> full) {
  if (!now || !full || *full <= 0 || *now < 0 || *now > *full) return std::nullopt;
  return static_cast<int>((static_cast<__int128>(*now) * 100) / *full);
}

std::optional<int> BatteryPercent(const std::string& dir) {
  if (auto cap = Percent(ReadInt(dir + "/capacity"), 100)) return cap;
  if (auto p = Percent(ReadInt(dir + "/energy_now"), ReadInt(dir + "/energy_full"))) return p;
  return Percent(ReadInt(dir + "/charge_now"), ReadInt(dir + "/charge_full"));
}

bool IsExternalPower(std::string_view type) {
  return type == "Mains" || type.substr(0, 3) == "USB";
}

// The supplies. The answer is complete when the class could be listed and
// every supply told its type.
void ReadSupplies(const std::string& root, PowerReading& out) {
  const std::string base = base::path::Join(root, "sys/class/power_supply");
  auto names = List(base);
  bool complete = names.has_value();
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const std::string dir = base + "/" + name;
    auto type = ReadAttr(dir + "/type");
    if (!type) {
      complete = false;
      continue;
    }
    // A battery or charger of a peripheral (mouse, headset) is not the machine's.
    if (ReadAttr(dir + "/scope").value_or("") == "Device") continue;
    if (*type == "Battery") {
      out.battery = true;
      if (auto p = BatteryPercent(dir)) out.percent = p;
    } else if (IsExternalPower(*type)) {
      if (ReadInt(dir + "/online").value_or(0) == 1) out.charging = true;
    }
  }
  if (!out.battery && !complete) out.battery = true;
}

int ZoneLevel(const std::string& dir) {
  if (ReadAttr(dir + "/mode").value_or("enabled") == "disabled") return 0;
  auto temp = ReadInt(dir + "/temp");
  if (!temp) return 0;
  int level = 0;
  for (int i = 0;; ++i) {
    const std::string trip = dir + "/trip_point_" + std::to_string(i);
    auto type = ReadAttr(trip + "_type");
    if (!type) break;
    auto at = ReadInt(trip + "_temp");
    // Invalid trips read as zero or below (the kernel's invalid temperature).
    if (!at || *at <= 0 || *temp < *at) continue;
    if (*type == "critical") level = std::max(level, 3);
    else if (*type == "hot") level = std::max(level, 2);
    else if (*type == "passive") level = std::max(level, 1);
  }
  return level;
}

int ReadThermal(const std::string& root) {
  const std::string base = base::path::Join(root, "sys/class/thermal");
  int level = 0;
  for (const std::string& name : List(base).value_or(std::vector<std::string>{}))
    if (name.rfind("thermal_zone", 0) == 0) level = std::max(level, ZoneLevel(base + "/" + name));
  return level;
}

}  // namespace

std::optional<bool> ReadLid(const std::string& root) {
  const std::string base = base::path::Join(root, "proc/acpi/button/lid");
  for (const std::string& name : List(base).value_or(std::vector<std::string>{})) {
    auto state = ReadAttr(base + "/" + name + "/state");
    if (!state || state->rfind("state:", 0) != 0) continue;
    std::string_view v = std::string_view(*state).substr(6);
    v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
    if (v == "closed") return true;
    if (v == "open") return false;
  }
  return std::nullopt;
}

PowerReading ReadPower(const std::string& root) {
  PowerReading r;
  r.thermal = ReadThermal(root);
  r.lid_closed = ReadLid(root);
  ReadSupplies(root, r);
  return r;
}

char* PowerJson(const PowerReading& r) {
  nlohmann::json j = {{"battery", r.battery}, {"charging", r.charging}, {"thermal", r.thermal}};
  if (r.lid_closed) j["lidClosed"] = *r.lid_closed;
  if (r.percent) j["percent"] = *r.percent;
  return quorGuardJSONString(j);
}

}  // namespace keepawake::native

extern "C" char* quorGuardPowerJSON(void) {
  using namespace keepawake::native;
  try {
    return PowerJson(ReadPower(PowerRoot()));
  } catch (const std::exception&) {
    return nullptr;  // out of memory: nothing may cross the C boundary
  }
}

extern "C" int32_t quorGuardClamshell(void) {
  auto lid = keepawake::native::ReadLid(keepawake::native::PowerRoot());
  return lid ? (*lid ? 1 : 0) : -1;
}
