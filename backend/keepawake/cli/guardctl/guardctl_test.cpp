#include <gtest/gtest.h>

#include "keepawake/cli/guardctl/cli.h"

namespace guardctl {
namespace {

TEST(Duration, ParsesUnitsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"90", 90},       {"90s", 90},           {"15m", 900},       {"2h", 7200},
      {"7d", 604800},   {"1h30m", 5400},       {"1d2h3m4s", 93784}, {"", std::nullopt},
      {"1h30", std::nullopt}, {"h", std::nullopt}, {"-5m", std::nullopt}, {"5x", std::nullopt},
      {"1.5h", std::nullopt}, {"400d", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  EXPECT_EQ(FormatDuration(42), "42s");
  EXPECT_EQ(FormatDuration(5400), "1h30m0s");
  EXPECT_EQ(FormatDuration(90061), "1d1h1m1s");
  EXPECT_EQ(FormatDuration(-3), "0s");
}

TEST(Problems, ExplainsEveryCodeOfAReply) {
  Json reply = {{"error", "journal-failed\nresume: pid 12 gone"}, {"status", Json::object()}};
  EXPECT_TRUE(Failed(reply));
  EXPECT_EQ(Problems(reply),
            "guardctl: the daemon could not write its journal (journal-failed)\n"
            "guardctl: resuming an application failed (pid 12 gone)\n");
  // A registration status fails with its reason.
  reply = {{"error", ""}, {"status", {{"phase", "unsupported"}, {"reason", "helper-not-packaged"}}}};
  EXPECT_TRUE(Failed(reply));
  EXPECT_NE(Problems(reply).find("not running"), std::string::npos);
  EXPECT_EQ(Explain("something-new"), "something-new");
  EXPECT_FALSE(Failed({{"error", ""}, {"status", {{"phase", "off"}}}}));
}

TEST(LiveLine, ShowsPhaseTimeAndHotspot) {
  EXPECT_EQ(LiveLine({{"phase", "running"}, {"remaining", 61}, {"reason", ""},
                      {"network", "joining-hotspot"}}),
            "guard: running, 1m1s left, hotspot joining-hotspot");
  EXPECT_EQ(LiveLine({{"phase", "off"}, {"reason", "deadline"}, {"network", "not-enabled"}}),
            "guard: off (deadline)");
}

}  // namespace
}  // namespace guardctl
