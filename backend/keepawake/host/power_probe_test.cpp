/*
 * Small sysfs and procfs trees are written to a temporary directory, the power probe reads them,
 * and its JSON is compared with what each case wants. Builders return maps from relative path to
 * content and Merge joins them, so a case is plain data until Probe puts it on disk. The last test
 * builds no tree and reads the root that the program itself uses.
 */
#include "keepawake/host/power_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "keepawake/host/probes.h"

namespace keepawake::host {
namespace {

namespace fs = std::filesystem;

// A file's content; kUnreadable makes a directory in its place, which no
// one (root included) can read as a file.
const std::string kUnreadable = "<directory>";
using Tree = std::map<std::string, std::string>;

// Owns a temporary directory holding the tree, and deletes it on destruction, so the object must
// outlive every read under Path().
class FixtureRoot {
 public:
  explicit FixtureRoot(const Tree& files) {
    // mkdtemp overwrites the six X characters in place, hence a writable local string.
    std::string tmpl = (fs::temp_directory_path() / "power_root.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const auto& [path, content] : files) {
      fs::path p = root_ / path;
      if (content == kUnreadable) {
        fs::create_directories(p);
        continue;
      }
      // An ofstream creates no directories, so the parents come first. Ones that already exist are
      // accepted, which lets several files share a directory.
      fs::create_directories(p.parent_path());
      // The stream is a temporary that closes at the end of this statement, so the content is on
      // disk before the probe opens the file.
      std::ofstream(p) << content;
    }
  }
  ~FixtureRoot() { fs::remove_all(root_); }
  std::string Path() const { return root_.string(); }

 private:
  fs::path root_;
};

// A missing text is recorded as a failure without stopping the test; "null" then stands in for it,
// so that parse still gets valid JSON. The tree is gone once this returns.
nlohmann::json Probe(const Tree& files) {
  FixtureRoot root(files);
  std::optional<std::string> text = PowerJson(ReadPower(root.Path()));
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(text.value_or("null"));
}

// The trailing slash lets the same string serve as a prefix for entries and, with kUnreadable as
// content, as the key of an empty directory.
const std::string kPs = "sys/class/power_supply/";
const std::string kTz = "sys/class/thermal/";
const std::string kLid = "proc/acpi/button/lid/LID0/state";

Tree Merge(Tree a, const Tree& b) {
  // insert keeps keys that are already there, so on the same path a's content wins over b's.
  a.insert(b.begin(), b.end());
  return a;
}

// A machine whose both sources answer: an empty supply class.
const Tree kDesktop = {{kPs, kUnreadable}, {kTz, kUnreadable}};

// With no attrs the battery has a type and nothing else: it counts as present but gives no
// percent.
Tree Battery(const std::string& name, const Tree& attrs) {
  Tree t = {{kPs + name + "/type", "Battery\n"}};
  for (const auto& [k, v] : attrs) t[std::string(kPs).append(name).append("/").append(k)] = v;
  return t;
}

Tree Mains(bool online) {
  return {{kPs + "AC/type", "Mains\n"}, {kPs + "AC/online", online ? "1\n" : "0\n"}};
}

// The whole object is compared, so a stray percent or lidClosed fails a case just as a wrong value
// does. Percentages are truncated: 2999 * 100 / 3000 is 99.97 and must read 99. A capacity of 101
// is outside 0 to 100, so 2 of 3 in energy gives 66 instead.
TEST(PowerProbe, Supplies) {
  struct Case {
    const char* name;
    Tree tree;
    nlohmann::json want;
  } cases[] = {
      {"desktop without battery",
       kDesktop,
       {{"battery", false}, {"charging", false}, {"thermal", 0}}},
      {"desktop on mains",
       Merge(kDesktop, Mains(true)),
       {{"battery", false}, {"charging", true}, {"thermal", 0}}},
      {"no supply class: battery assumed",
       {},
       {{"battery", true}, {"charging", false}, {"thermal", 0}}},
      {"unreadable supply type: battery assumed",
       Merge(kDesktop, {{kPs + "X/type", kUnreadable}}),
       {{"battery", true}, {"charging", false}, {"thermal", 0}}},
      {"laptop on its charger, 1000 of 3000",
       Merge(Mains(true), Battery("BAT0", {{"charge_now", "1000"}, {"charge_full", "3000"}})),
       {{"battery", true}, {"charging", true}, {"thermal", 0}, {"percent", 33}}},
      {"2999 of 3000 is never rounded up",
       Merge(Mains(true), Battery("BAT0", {{"energy_now", "2999"}, {"energy_full", "3000"}})),
       {{"battery", true}, {"charging", true}, {"thermal", 0}, {"percent", 99}}},
      {"capacity first",
       Merge(Mains(false),
             Battery("BAT0", {{"capacity", "57\n"}, {"energy_now", "1"}, {"energy_full", "3"}})),
       {{"battery", true}, {"charging", false}, {"thermal", 0}, {"percent", 57}}},
      {"101 of 100: no percent",
       Battery("BAT0", {{"charge_now", "101"}, {"charge_full", "100"}}),
       {{"battery", true}, {"charging", false}, {"thermal", 0}}},
      {"zero maximum: no percent",
       Battery("BAT0", {{"charge_now", "0"}, {"charge_full", "0"}}),
       {{"battery", true}, {"charging", false}, {"thermal", 0}}},
      {"bad capacity falls back to the pair",
       Battery("BAT0", {{"capacity", "101"}, {"energy_now", "2"}, {"energy_full", "3"}}),
       {{"battery", true}, {"charging", false}, {"thermal", 0}, {"percent", 66}}},
      {"peripheral battery ignored",
       Merge(kDesktop, Battery("hidpp_battery_0", {{"scope", "Device\n"}, {"capacity", "80"}})),
       {{"battery", false}, {"charging", false}, {"thermal", 0}}},
      {"an unusable battery is left out",
       Merge(Battery("BAT0", {{"capacity", "20"}}), Battery("BAT1", {{"capacity", "x"}})),
       {{"battery", true}, {"charging", false}, {"thermal", 0}, {"percent", 20}}},
      {"USB charger online",
       Merge(Battery("BAT0", {}), {{kPs + "ucsi/type", "USB\n"}, {kPs + "ucsi/online", "1"}}),
       {{"battery", true}, {"charging", true}, {"thermal", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Probe(c.tree), c.want) << c.name;
}

// Several batteries read as one: what they hold together, whatever their names.
TEST(PowerProbe, SeveralBatteries) {
  auto energy = [](const char* now, const char* full) {
    return Tree{{"energy_now", now}, {"energy_full", full}};
  };
  auto charge = [](const char* now, const char* full) {
    return Tree{{"charge_now", now}, {"charge_full", full}};
  };
  // The wants follow from summing before dividing: 1000 + 72000 of 20000 + 80000 is 73, where the
  // mean of 5 and 90 would be 47. The charge case has energy for one battery alone, so it takes
  // 27500 of 40000, 68.75 cut to 68. With no shared unit, (5 + 90) / 2 gives 47.
  struct Case {
    const char* name;
    Tree bat0, bat1;
    int want;
  } cases[] = {
      {"5 % and 90 % of equal size", energy("5000", "100000"), energy("90000", "100000"), 47},
      {"90 % and 5 % of equal size", energy("90000", "100000"), energy("5000", "100000"), 47},
      {"5 % of a small one, 90 % of a large one", energy("1000", "20000"), energy("72000", "80000"),
       73},
      {"energy beats capacity", Merge(energy("5000", "100000"), {{"capacity", "5"}}),
       Merge(energy("45000", "50000"), {{"capacity", "90"}}), 33},
      {"charge when not both tell energy", Merge(charge("500", "10000"), {{"capacity", "5"}}),
       Merge(charge("27000", "30000"), energy("9", "10")), 68},
      {"no common unit: each counts equally", {{"capacity", "5"}}, energy("90", "100"), 47},
      {"an empty battery counts", energy("0", "100000"), energy("100000", "100000"), 50},
  };
  for (const Case& c : cases) {
    Tree tree = Merge(Battery("BAT0", c.bat0), Battery("BAT1", c.bat1));
    // The default of -1 makes a missing percent fail the comparison with a readable number rather
    // than throw.
    EXPECT_EQ(Probe(tree).value("percent", -1), c.want) << c.name;
  }
}

TEST(PowerProbe, Lid) {
  // The padding after "state:" has to be skipped for the word to match. If the key were missing,
  // [] would yield null, which equals neither true nor false.
  EXPECT_EQ(Probe(Merge(kDesktop, {{kLid, "state:      closed\n"}}))["lidClosed"], true);
  EXPECT_EQ(Probe(Merge(kDesktop, {{kLid, "state:      open\n"}}))["lidClosed"], false);
  EXPECT_FALSE(Probe(kDesktop).contains("lidClosed"));
  // An unknown word counts as no report, so the key is left out rather than set to false.
  EXPECT_FALSE(Probe(Merge(kDesktop, {{kLid, "state: ajar\n"}})).contains("lidClosed"));
}

// Trips are numbered from 0 without gaps, because the probe stops at the first index that has no
// type file. No mode file is written, which the probe takes as enabled.
Tree Zone(int n, const std::string& temp,
          const std::vector<std::pair<std::string, std::string>>& trips) {
  std::string dir = kTz + "thermal_zone" + std::to_string(n) + "/";
  Tree t = {{dir + "temp", temp}};
  for (std::size_t i = 0; i < trips.size(); ++i) {
    t[dir + "trip_point_" + std::to_string(i) + "_type"] = trips[i].first;
    t[dir + "trip_point_" + std::to_string(i) + "_temp"] = trips[i].second;
  }
  return t;
}

// A trip counts once the temperature equals or passes it, and the highest level reached wins:
// 85000 passes active, passive and hot, giving 2. Active trips add no level, so 45000 stays at 0.
// The trip at -274000 lies below 50000 and would give 3 if trips at or below zero were not
// skipped.
TEST(PowerProbe, ThermalTrips) {
  const std::vector<std::pair<std::string, std::string>> trips = {
      {"active", "40000"}, {"passive", "60000"}, {"hot", "80000"}, {"critical", "95000"}};
  struct Case {
    const char* name;
    Tree tree;
    int want;
  } cases[] = {
      {"below every trip but active", Zone(0, "45000", trips), 0},
      {"at the passive trip", Zone(0, "60000", trips), 1},
      {"above hot", Zone(0, "85000", trips), 2},
      {"at critical", Zone(0, "95000", trips), 3},
      {"hottest zone wins", Merge(Zone(0, "30000", trips), Zone(1, "81000", trips)), 2},
      {"invalid trip temperature", Zone(0, "50000", {{"critical", "-274000"}}), 0},
      {"unreadable temperature", Zone(0, kUnreadable, trips), 0},
      {"disabled zone", Merge(Zone(0, "99000", trips), {{kTz + "thermal_zone0/mode", "disabled"}}),
       0},
      {"other entries ignored",
       Merge(Zone(0, "1000", trips), {{kTz + "cooling_device0/temp", "99000"}}), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Probe(Merge(kDesktop, c.tree))["thermal"], c.want) << c.name;
}

// Both sides read the same root one after the other, so they agree as long as nothing under it
// changes in between.
TEST(PowerProbe, ExportedProbeReadsTheConfiguredRoot) {
  std::optional<std::string> text = CurrentPowerJson();
  // Stops the test here, since the text is dereferenced below.
  ASSERT_TRUE(text.has_value());
  std::optional<std::string> expected = PowerJson(ReadPower(PowerRoot()));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(*expected));
  // Two unknown lids compare equal, so this holds on a machine without one.
  EXPECT_EQ(Clamshell(), ReadLid(PowerRoot()));
}

}  // namespace
}  // namespace keepawake::host
