#include "keepawake/host/power.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keepawake::host {
namespace {

constexpr const char* kMissing = "pmset output is missing the system-wide settings section";

struct SleepCase {
  const char* name;
  std::string output;
  std::optional<bool> want;  // none: an error
  const char* error = "";
};

TEST(ParseSleepDisabled, Table) {
  const SleepCase cases[] = {
      {"on", "System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n", true},
      {"off", "System-wide power settings:\n SleepDisabled\t\t0\nCurrently in use:\n", false},
      {"crlf and blanks", "\r\n  System-wide power settings:  \r\n\tSleepDisabled 1\r\n", true},
      {"only after the section",
       "System-wide power settings:\nCurrently in use:\n SleepDisabled 1\n", false},
      {"section without the setting", "System-wide power settings:\n standby 1\n", false},
      {"other case is another setting",
       "System-wide power settings:\n sleepdisabled 1\n SleepDisabled 0\n", false},
      {"no header", " SleepDisabled 1\n", std::nullopt, kMissing},
      {"empty", "", std::nullopt, kMissing},
      {"three fields", "System-wide power settings:\n SleepDisabled 1 extra\n", std::nullopt,
       "pmset SleepDisabled entry has 3 fields, want 2"},
      {"one field", "System-wide power settings:\n SleepDisabled\n", std::nullopt,
       "pmset SleepDisabled entry has 1 fields, want 2"},
      {"not a number", "System-wide power settings:\n SleepDisabled yes\n", std::nullopt,
       "pmset SleepDisabled value \"yes\" is invalid"},
      {"quoted with escapes", "System-wide power settings:\n SleepDisabled a\"b\x01\n",
       std::nullopt, "pmset SleepDisabled value \"a\\\"b\\x01\" is invalid"},
      {"two headers",
       "System-wide power settings:\nCurrently in use:\nSystem-wide power settings:\n",
       std::nullopt, "pmset output contains duplicate system-wide sections"},
      // The duplicate is reported before the field count.
      {"duplicate", "System-wide power settings:\n SleepDisabled 1\n SleepDisabled 1 x\n",
       std::nullopt, "pmset output contains duplicate SleepDisabled values"},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<bool> got = ParseSleepDisabled(c.output);
    if (c.want) {
      ASSERT_TRUE(got.Ok()) << got.Error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Error().Message(), c.error);
    }
  }
}

struct LowCase {
  const char* name;
  std::string output;
  std::optional<bool> want;
};

TEST(BatteryLowPower, Table) {
  const LowCase cases[] = {
      {"on", "Battery Power:\n lowpowermode 1\n", true},
      {"powermode off", "Battery Power:\n powermode 0\n", false},
      {"lowpowermode wins", "Battery Power:\n lowpowermode 0\n powermode 1\n", false},
      {"powermode 2", "Battery Power:\n powermode 2\n", std::nullopt},
      {"only under AC", "AC Power:\n lowpowermode 1\n", std::nullopt},
      {"closed by the next header", "Battery Power:\nAC Power:\n lowpowermode 1\n", std::nullopt},
      {"two lines", "Battery Power:\n lowpowermode 1\n lowpowermode 1\n", std::nullopt},
      {"duplicate across sections",
       "Battery Power:\n lowpowermode 1\nAC Power:\nBattery Power:\n lowpowermode 1\n",
       std::nullopt},
      {"three fields", "Battery Power:\n lowpowermode 1 x\n powermode 1\n", std::nullopt},
      {"header with extra space is another header", "Battery  Power:\n lowpowermode 1\n",
       std::nullopt},
      {"trimmed lines", "  Battery Power:\r\n\tlowpowermode\t1\r\n", true},
      {"empty", "", std::nullopt},
  };
  for (const LowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BatteryLowPower(c.output), c.want);
  }
}

}  // namespace
}  // namespace keepawake::host
