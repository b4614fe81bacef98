/*
 * Feeds short configuration texts to the parser and compares the switches it finds, with no files
 * or processes involved. One table covers the line rules through AllowSuspend alone; a second test
 * then checks that each key reaches its own field and that a later file overrides only what it
 * assigns. The boolean spellings are tested directly, apart from the trimming that ParseFile does
 * first.
 */
#include "sleepconf.h"

#include <gtest/gtest.h>

namespace {

using pmset::sleepconf::FileResult;
using pmset::sleepconf::ParseBoolean;
using pmset::sleepconf::ParseFile;

TEST(SleepConf, ParsesFilesAsSystemdDoes) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the text assigns nothing that counts, which differs from an explicit no.
    std::optional<bool> suspend;
    bool stopped = false;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"plain", "[Sleep]\nAllowSuspend=no\n", false},
      {"spaces around the equals sign", "[Sleep]\n  AllowSuspend =  no  \n", false},
      {"later assignment wins", "[Sleep]\nAllowSuspend=no\nAllowSuspend=yes\n", true},
      {"outside any section", "AllowSuspend=no\n", std::nullopt},
      {"other section", "[Login]\nAllowSuspend=no\n", std::nullopt},
      {"section names are case-sensitive", "[sleep]\nAllowSuspend=no\n", std::nullopt},
      {"keys are case-sensitive", "[Sleep]\nallowsuspend=no\n", std::nullopt},
      {"section changes back", "[Sleep]\n[Other]\nAllowSuspend=no\n[Sleep]\nAllowSuspend=off\n",
       false},
      {"comments", "[Sleep]\n#AllowSuspend=no\n ;AllowSuspend=no\n", std::nullopt},
      {"invalid value keeps the earlier one", "[Sleep]\nAllowSuspend=no\nAllowSuspend=maybe\n",
       false},
      {"empty value is ignored", "[Sleep]\nAllowSuspend=no\nAllowSuspend=\n", false},
      {"quoted value is not a boolean", "[Sleep]\nAllowSuspend=\"no\"\n", std::nullopt},
      {"line without equals sign", "[Sleep]\nAllowSuspend\nAllowSuspend=0\n", false},
      {"CR LF line ends", "[Sleep]\r\nAllowSuspend=no\r\n", false},
      {"byte order mark", "\xef\xbb\xbf[Sleep]\nAllowSuspend=no\n", false},
      {"continuation", "[Sleep]\nAllowSuspend=\\\nno\n", false},  // "AllowSuspend= no"
      {"continuation joins key and value", "[Sleep]\nAllow\\\nSuspend=no\n", std::nullopt},
      {"comment inside a continuation is skipped", "[Sleep]\nAllowSuspend=n\\\n# x\no\n",
       std::nullopt},
      {"escaped backslash does not continue", "[Sleep]\nAllowSuspend=no\\\\\nAllowSuspend=no\n",
       false},
      {"malformed section header stops", "[Sleep]\nAllowSuspend=no\n[Sleep\nAllowSuspend=yes\n",
       false, true},
      {"no final line feed", "[Sleep]\nAllowSuspend=no", false},
  };
  for (const Case& c : cases) {
    FileResult r = ParseFile(c.text);
    EXPECT_EQ(r.settings.allow_suspend, c.suspend) << c.name;
    EXPECT_EQ(r.stopped, c.stopped) << c.name;
  }
}

TEST(SleepConf, ReadsEverySwitchAndAppliesLaterFiles) {
  FileResult a = ParseFile(
      "[Sleep]\nAllowSuspend=no\nAllowHibernation=no\nAllowSuspendThenHibernate="
      "no\nAllowHybridSleep=no\n");
  EXPECT_EQ(a.settings.allow_hibernation, false);
  EXPECT_EQ(a.settings.allow_suspend_then_hibernate, false);
  EXPECT_EQ(a.settings.allow_hybrid_sleep, false);
  FileResult b = ParseFile("[Sleep]\nAllowHybridSleep=yes\n");
  // b assigns only the hybrid switch, so suspend must keep the no from a.
  pmset::sleepconf::Apply(a.settings, b.settings);
  EXPECT_EQ(a.settings.allow_suspend, false);
  EXPECT_EQ(a.settings.allow_hybrid_sleep, true);
  EXPECT_TRUE(pmset::sleepconf::SuspendForbidden(a.settings));
  // With nothing assigned, suspend counts as allowed: unset doesn't compare equal to false.
  EXPECT_FALSE(pmset::sleepconf::SuspendForbidden({}));
}

TEST(SleepConf, BooleanSpellings) {
  for (const char* yes : {"1", "yes", "YES", "y", "true", "True", "t", "on", "ON"})
    EXPECT_EQ(ParseBoolean(yes), true) << yes;
  for (const char* no : {"0", "no", "No", "n", "false", "f", "off", "OFF"})
    EXPECT_EQ(ParseBoolean(no), false) << no;
  // " no" fails because ParseBoolean doesn't trim, and "yess" and "nope" because the whole word
  // must match.
  for (const char* bad : {"", "2", "yess", "nope", " no", "-1"})
    EXPECT_EQ(ParseBoolean(bad), std::nullopt) << bad;
}

}  // namespace
