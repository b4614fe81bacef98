#include "keepawake/host/power_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "keepawake/host/probes.h"
#include "keepawake/protocol/native_text.h"

namespace keepawake::host {

namespace {

// A directory held open for the reads under it: each attribute is then one
// open, one read and one close, with a short path for the kernel to walk.
class Dir {
 public:
  explicit Dir(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  Dir(const Dir& parent, const std::string& name)
      : fd_(parent.Valid()
                ? ::openat(parent.fd_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                : -1) {}
  bool Valid() const { return fd_.Valid(); }

  // Names in the directory, sorted; nothing when it cannot be listed. Once
  // per Dir: it reads from the descriptor's own position.
  std::optional<std::vector<std::string>> List() const {
    if (!Valid()) return std::nullopt;
    std::vector<std::string> names;
    alignas(8) char buf[8192];
    for (;;) {
      ssize_t n = ::getdents64(fd_.Get(), buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        at += e->d_reclen;
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A small attribute file, trailing white space removed. The files read
  // here are the kernel's (sysfs and procfs), which hand out a whole
  // attribute in one read; one that fills a page is not an attribute.
  std::optional<std::string> ReadAttr(const std::string& name) const {
    if (!Valid()) return std::nullopt;
    base::UniqueFd f(
        ::openat(fd_.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f.Valid()) return std::nullopt;
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(f.Get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    std::string s(buf, static_cast<std::size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
  }

  std::optional<std::int64_t> ReadInt(const std::string& name) const {
    auto s = ReadAttr(name);
    if (!s) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec != std::errc() || end != s->data() + s->size() || s->empty()) return std::nullopt;
    return v;
  }

 private:
  base::UniqueFd fd_;
};

// now/full in percent, truncated; nothing unless 0 <= now <= full and full > 0.
std::optional<int> Percent(std::optional<std::int64_t> now, std::optional<std::int64_t> full) {
  if (!now || !full || *full <= 0 || *now < 0 || *now > *full) return std::nullopt;
  return static_cast<int>((static_cast<__int128>(*now) * 100) / *full);
}

// What one battery tells of its charge: its own percentage, and the pairs
// behind it in energy (µWh) and in charge (µAh) when they are usable.
struct Pair {
  std::int64_t now = 0;
  std::int64_t full = 0;
};
struct BatteryCharge {
  std::optional<int> percent;
  std::optional<Pair> energy;
  std::optional<Pair> charge;
};

std::optional<Pair> ReadPair(const Dir& dir, const std::string& now, const std::string& full) {
  auto n = dir.ReadInt(now);
  auto f = dir.ReadInt(full);
  if (!Percent(n, f)) return std::nullopt;
  return Pair{*n, *f};
}

BatteryCharge ReadBattery(const Dir& dir, const std::string& name) {
  BatteryCharge b;
  b.energy = ReadPair(dir, name + "/energy_now", name + "/energy_full");
  b.charge = ReadPair(dir, name + "/charge_now", name + "/charge_full");
  b.percent = Percent(dir.ReadInt(name + "/capacity"), 100);
  if (!b.percent && b.energy) b.percent = Percent(b.energy->now, b.energy->full);
  if (!b.percent && b.charge) b.percent = Percent(b.charge->now, b.charge->full);
  return b;
}

// The charge of all batteries together: their summed energy over their summed
// capacity, else (a battery tells no energy) the same in charge; without a
// unit that every battery reports, each battery's percentage counts equally.
// A battery that tells nothing usable is left out.
std::optional<int> CombinedPercent(const std::vector<BatteryCharge>& all) {
  std::vector<const BatteryCharge*> usable;
  for (const BatteryCharge& b : all)
    if (b.percent) usable.push_back(&b);
  if (usable.empty()) return std::nullopt;
  if (usable.size() == 1) return usable.front()->percent;
  for (auto pair : {&BatteryCharge::energy, &BatteryCharge::charge}) {
    if (!std::all_of(usable.begin(), usable.end(),
                     [&](const BatteryCharge* b) { return (b->*pair).has_value(); }))
      continue;
    __int128 now = 0, full = 0;
    for (const BatteryCharge* b : usable) {
      now += (b->*pair)->now;
      full += (b->*pair)->full;
    }
    return static_cast<int>(now * 100 / full);
  }
  int sum = 0;
  for (const BatteryCharge* b : usable) sum += *b->percent;
  return sum / static_cast<int>(usable.size());
}

bool IsExternalPower(std::string_view type) {
  return type == "Mains" || type.substr(0, 3) == "USB";
}

// The supplies. The answer is complete when the class could be listed and
// every supply told its type.
void ReadSupplies(const std::string& root, Power& out) {
  const Dir supplies(base::path::Join(root, "sys/class/power_supply"));
  auto names = supplies.List();
  bool complete = names.has_value();
  std::vector<BatteryCharge> batteries;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    auto type = supplies.ReadAttr(name + "/type");
    if (!type) {
      complete = false;
      continue;
    }
    // A battery or charger of a peripheral (mouse, headset) is not the machine's.
    if (supplies.ReadAttr(name + "/scope").value_or("") == "Device") continue;
    if (*type == "Battery") {
      out.Battery = true;
      batteries.push_back(ReadBattery(supplies, name));
    } else if (IsExternalPower(*type)) {
      if (supplies.ReadInt(name + "/online").value_or(0) == 1) out.Charging = true;
    }
  }
  if (std::optional<int> percent = CombinedPercent(batteries)) out.Percent = *percent;
  if (!out.Battery && !complete) out.Battery = true;
}

int ZoneLevel(const Dir& zone) {
  if (zone.ReadAttr("mode").value_or("enabled") == "disabled") return 0;
  auto temp = zone.ReadInt("temp");
  if (!temp) return 0;
  int level = 0;
  for (int i = 0;; ++i) {
    const std::string trip = "trip_point_" + std::to_string(i);
    auto type = zone.ReadAttr(trip + "_type");
    if (!type) break;
    auto at = zone.ReadInt(trip + "_temp");
    // Invalid trips read as zero or below (the kernel's invalid temperature).
    if (!at || *at <= 0 || *temp < *at) continue;
    if (*type == "critical")
      level = std::max(level, 3);
    else if (*type == "hot")
      level = std::max(level, 2);
    else if (*type == "passive")
      level = std::max(level, 1);
  }
  return level;
}

int ReadThermal(const std::string& root) {
  const Dir zones(base::path::Join(root, "sys/class/thermal"));
  int level = 0;
  for (const std::string& name : zones.List().value_or(std::vector<std::string>{}))
    if (name.rfind("thermal_zone", 0) == 0) level = std::max(level, ZoneLevel(Dir(zones, name)));
  return level;
}

}  // namespace

std::optional<bool> ReadLid(const std::string& root) {
  const Dir lids(base::path::Join(root, "proc/acpi/button/lid"));
  for (const std::string& name : lids.List().value_or(std::vector<std::string>{})) {
    auto state = lids.ReadAttr(name + "/state");
    if (!state || state->rfind("state:", 0) != 0) continue;
    std::string_view v = std::string_view(*state).substr(6);
    v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
    if (v == "closed") return true;
    if (v == "open") return false;
  }
  return std::nullopt;
}

Power ReadPower(const std::string& root) {
  Power r;
  r.Thermal = ReadThermal(root);
  r.LidClosed = ReadLid(root);
  ReadSupplies(root, r);
  return r;
}

std::optional<std::string> PowerJson(const Power& r) {
  nlohmann::json j = {{"battery", r.Battery}, {"charging", r.Charging}, {"thermal", r.Thermal}};
  if (r.LidClosed) j["lidClosed"] = *r.LidClosed;
  if (r.Percent) j["percent"] = *r.Percent;
  return JSONText(j);
}

std::optional<std::string> CurrentPowerJson() {
  try {
    return PowerJson(ReadPower(PowerRoot()));
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: no reading rather than an exception
  }
}

std::optional<bool> Clamshell() { return ReadLid(PowerRoot()); }

}  // namespace keepawake::host
