/*
 * Exercises guardctl in-process through GoogleTest, without a daemon. Command lines go through
 * ParseLine and then PlanHold, made-up status objects go through S() into the functions that word
 * them for the terminal, and the generated documents are compared with the copies in the source
 * tree. The Control fixture is the exception: it runs a real control server on a thread and talks
 * to it over a Unix socket in a temporary directory. Some tests change process-wide state, TZ or
 * XDG_RUNTIME_DIR, and put it back or clear it before the next test runs.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/cli/guardctl/control.h"
#include "keepawake/cli/guardctl/docs.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::guardctl {
namespace {

namespace fs = std::filesystem;

// A status as guardctl reads it from the wire.
Snapshot S(const Json& status) { return ReadLeniently<Snapshot>(status); }

// A file that cannot be opened reads as an empty string, not as an error, so a missing generated
// document shows up in the Docs test as a difference from the expected text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A number alone counts seconds, but once a unit appears the last number needs one too: "90" is
// 90, while "1h30" is refused. Units add up, so "1d2h3m4s" is 86400 + 7200 + 180 + 4 = 93784.
TEST(Duration, ParsesUnitsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"90", 90},
      {"90s", 90},
      {"15m", 900},
      {"2h", 7200},
      {"7d", 604800},
      {"1h30m", 5400},
      {"1d2h3m4s", 93784},
      {"", std::nullopt},
      {"1h30", std::nullopt},
      {"h", std::nullopt},
      {"-5m", std::nullopt},
      {"5x", std::nullopt},
      {"1.5h", std::nullopt},
      {"400d", 400 * 86400},  // parsed: the range is the lease's to judge
      {"99999999999", 99999999999},
  };
  // The case text is streamed into the failure message because all cases share this one line and
  // the line number would not tell them apart.
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  EXPECT_EQ(FormatDuration(42), "42s");
  // Formatting starts at the largest unit that is not zero and then keeps the smaller ones even at
  // zero: 5400 gives "1h30m0s", not "1h30m". A negative amount is shown as "0s".
  EXPECT_EQ(FormatDuration(5400), "1h30m0s");
  EXPECT_EQ(FormatDuration(90061), "1d1h1m1s");
  EXPECT_EQ(FormatDuration(-3), "0s");
}

TEST(Line, OptionsAnywhereAndTheCommandAfterDashDashUntouched) {
  std::string error;
  auto line = ParseLine({"status", "--json"}, error);
  // An ASSERT rather than an EXPECT, since the lines below dereference the result and an empty
  // optional must end the test here.
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line->json);
  EXPECT_EQ(line->command->name, "status");

  // Three things are mixed on purpose: an option before the command's name, both spellings of an
  // option's value, and a second --json after the double dash. That last one belongs to make and
  // must arrive in trailing as it stands, while "2h" is the only operand.
  line = ParseLine(
      {"--json", "hold", "--pause", "org.a.b", "2h", "--pause=org.c.d", "--", "make", "--json"},
      error);
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line->json);
  EXPECT_EQ(line->operands, std::vector<std::string>{"2h"});
  // A repeated option collects its values in the order given, whichever spelling was used.
  EXPECT_EQ(line->options["--pause"], (std::vector<std::string>{"org.a.b", "org.c.d"}));
  EXPECT_EQ(line->trailing, (std::vector<std::string>{"make", "--json"}));
  // Both applications are in the running list, so the plan is accepted here even with no function
  // to ask about installed ones.
  const KnownApps known = {nullptr, {"org.a.b", "org.c.d"}};
  auto plan = PlanHold(*line, error, nullptr, &known);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->config.Seconds, 7200);
  EXPECT_EQ(plan->program.rfind('/'), plan->program.size() - 5);  // a path ending in /make

  // Without DURATION, a command holds for as long as it runs, at most 7 days.
  line = ParseLine({"hold", "--", "sh", "-c", "true"}, error);
  ASSERT_TRUE(line) << error;
  plan = PlanHold(*line, error);
  ASSERT_TRUE(plan) << error;
  // 604800 is 7 × 86400, the longest lease. The two floors below are the defaults that the refusal
  // texts in the next test quote, so a changed default has to be changed there as well.
  EXPECT_EQ(plan->config.Seconds, 604800);
  EXPECT_EQ(plan->config.EndFloor, 10);
  EXPECT_EQ(plan->config.LowPowerFloor, 20);
}

// Every refusal of hold's line names the value at fault and, for a floor,
// the default it was compared with; a command that cannot run exits as a
// shell would.
TEST(Line, HoldRefusalsNameTheValue) {
  // The first member answers whether an application is installed, the second lists those running.
  // The two names differ so that the cases can tell installed but idle, running, and unknown
  // apart.
  const KnownApps known = {[](const std::string& app) { return app == "org.example.Installed"; },
                           {"org.example.Running"}};
  // "said" need only occur somewhere in the error, so wording around it may change. "status" is
  // the exit status PlanHold hands back: 2 for a line that makes no sense, 127 for a command not
  // found and 126 for one that cannot be executed, the last two as shells use them.
  struct Case {
    std::vector<std::string> args;
    std::string said;
    int status;
  } cases[] = {
      {{"hold", "8d"}, "a lease lasts from 60 seconds to 7 days: 8d", 2},
      {{"hold", "400d"}, "a lease lasts from 60 seconds to 7 days: 400d", 2},
      {{"hold", "2x"}, "not a duration: 2x", 2},
      {{"hold", "1h", "--end-floor", "30"},
       "--end-floor 30 must be below the low-power floor, which defaults to 20",
       2},
      {{"hold", "1h", "--low-power-floor", "5"},
       "--low-power-floor 5 must be above the end floor, which defaults to 10",
       2},
      {{"hold", "1h", "--end-floor", "30", "--low-power-floor", "25"},
       "--end-floor 30 must be below --low-power-floor 25",
       2},
      {{"hold", "1h", "--end-floor", "0"}, "--end-floor must be at least 1, not 0", 2},
      {{"hold", "1h", "--low-power-floor", "100"},
       "--low-power-floor must be at most 99, not 100",
       2},
      {{"hold", "1h", "--end-floor", ""}, "--end-floor needs a whole percentage, not \"\"", 2},
      {{"hold", "1h", "--pause", ""}, "--pause \"\" is not an application identifier", 2},
      {{"hold", "1h", "--pause", "org.example.Running", "--pause", "org.example.Running"},
       "--pause org.example.Running is given twice",
       2},
      {{"hold", "1h", "--pause", "org.example.Unknown"},
       "--pause org.example.Unknown: no such application is installed or running",
       2},
      {{"hold", "1h", "--hotspot", " "}, "--hotspot \" \": the hotspot name is empty", 2},
      {{"hold", "1h", "--why", ""}, "--why \"\": say what the lease is for", 2},
      {{"hold", "1h", "--why", "a\nb"}, "--why \"a\\nb\": say what the lease is for", 2},
      {{"hold", "1h", "--strict"}, "--strict needs a COMMAND", 2},
      {{"hold", "--pid", "1", "--", "true"}, "either --pid or a COMMAND", 2},
      {{"hold", "--pid", "x1"}, "--pid needs a process id, not x1", 2},
      {{"hold", "--", "no-such-command-anywhere"},
       "no such command: no-such-command-anywhere",
       127},
      {{"hold", "--", "/etc/passwd"}, "not an executable file: /etc/passwd", 126},
  };
  // These lines are all well formed, so ParseLine has to accept them and the refusal has to come
  // from PlanHold. For example "8d" parses to 691200 seconds, and only the plan finds it above
  // 604800.
  for (const Case& c : cases) {
    std::string error;
    auto line = ParseLine(c.args, error);
    ASSERT_TRUE(line) << c.said << ": " << error;
    // Starts at 0, which no case expects, so a refusal that forgets to set the status fails the
    // comparison below.
    int status = 0;
    EXPECT_FALSE(PlanHold(*line, error, &status, &known)) << c.said;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(status, c.status) << c.said;
  }
  // A known application that is not running passes, noted for a warning.
  std::string error;
  auto line = ParseLine({"hold", "1h", "--pause", "org.example.Installed", "--pause",
                         "org.example.Running", "--why", "nightly backup", "--quiet"},
                        error);
  ASSERT_TRUE(line) << error;
  auto plan = PlanHold(*line, error, nullptr, &known);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->not_running, std::vector<std::string>{"org.example.Installed"});
  EXPECT_EQ(plan->why, "nightly backup");
  EXPECT_TRUE(plan->quiet);
  // True because "1h" was given. The pid test below expects false, where the 7 days are merely the
  // upper bound of a hold that follows a process.
  EXPECT_TRUE(plan->fixed_duration);
  // A flag takes no value.
  EXPECT_FALSE(ParseLine({"hold", "1h", "--quiet=yes"}, error));
  // This refusal comes from ParseLine already, since whether an option takes a value is known
  // before any plan is made.
  EXPECT_EQ(error, "--quiet takes no value");
}

TEST(Line, PidMustBeTheUsersToSignal) {
  std::string error;
  // The test's own process is one that certainly exists and that the user may signal, so it serves
  // as the accepted case.
  auto line = ParseLine({"hold", "--pid", std::to_string(::getpid())}, error);
  ASSERT_TRUE(line) << error;
  auto plan = PlanHold(*line, error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->pid, ::getpid());
  EXPECT_FALSE(plan->fixed_duration);
  EXPECT_EQ(plan->config.Seconds, 604800);
  // A child that is gone and reaped: its id names no process.
  const pid_t gone = ::fork();
  // _exit, not exit: the child must not run the test program's exit handlers or flush output
  // buffers it inherited from the parent.
  if (gone == 0) ::_exit(0);
  // Reaping matters, because an exited child that has not been waited for still occupies its
  // process id, and the check for "no such process" would find it.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  line = ParseLine({"hold", "--pid", std::to_string(gone)}, error);
  ASSERT_TRUE(line);
  EXPECT_FALSE(PlanHold(*line, error));
  EXPECT_EQ(error, "--pid " + std::to_string(gone) + ": no such process");
  // Process 1 belongs to root, so the refusal can be seen only when the tests run as another user;
  // root may signal it.
  if (::getuid() != 0) {
    line = ParseLine({"hold", "--pid", "1"}, error);
    ASSERT_TRUE(line);
    EXPECT_FALSE(PlanHold(*line, error));
    EXPECT_NE(error.find("that process is not yours"), std::string::npos) << error;
  }
}

// extend says what the daemon applied, read from the deadlines, and the
// room the 7-day limit leaves.
TEST(Extend, ReportsTheAppliedAmountAndTheRoomLeft) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned. The pointer itself is
  // later used only to tell whether TZ was set, so that an unset TZ is unset again and not left
  // empty.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The common starting point: the lease ends at 1'700'000'000, with an hour to go. The applied
  // amount is the difference between this deadline and the one in "after".
  const Json before = {{"deadline", 1'700'000'000}, {"remaining", 3600}};
  // In the first case the deadline moved by 1799 seconds for 1800 asked; one second lost to
  // rounding still counts as the full amount. The room left is 604800 - 5399 = 599401 seconds, or
  // 6d22h30m1s. In the second only 3600 of 7200 were applied, so the text names both. In the third
  // 10 seconds of room remain, which is reported as having reached the limit.
  struct Case {
    std::int64_t asked;
    Json after;
    std::string said;
  } cases[] = {
      {1800,
       {{"deadline", 1'700'001'799}, {"remaining", 5399}},
       "extended by 30m0s; the lease ends Tue 2023-11-14 22:43 UTC; up to 6d22h30m1s more can be "
       "added\n"},
      {7200,
       {{"deadline", 1'700'003'600}, {"remaining", 7200}},
       "extended by 1h0m0s, not 2h0m0s: the 7-day limit capped it; the lease ends Tue 2023-11-14 "
       "23:13 UTC; up to 6d22h0m0s more can be added\n"},
      {600000,
       {{"deadline", 1'700'600'000}, {"remaining", 604790}},
       "extended by 6d22h40m0s; the lease ends Tue 2023-11-21 20:53 UTC; it reached the 7-day "
       "limit\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Extended(c.asked, S(before), S(c.after)), c.said);
  // With 3600 seconds left the room is 604800 - 3600 = 601200, or 6d23h0m0s. Asking for 604800
  // exceeds that and gets the limit's sentence; asking for 600 fits, so the result is empty and
  // the refusal needs another explanation.
  const Json running = {{"phase", "running"}, {"remaining", 3600}};
  EXPECT_EQ(ExtensionRefused(604800, S(running)),
            "guardctl: a lease never reaches more than 7 days ahead; at most 6d23h0m0s can be "
            "added now\n");
  // Only 10 seconds of room are left here, too little to be worth offering, so the text says that
  // nothing can be added.
  EXPECT_EQ(ExtensionRefused(600, S({{"phase", "running"}, {"remaining", 604790}})),
            "guardctl: a lease never reaches more than 7 days ahead; nothing can be added now\n");
  // Refused for another reason: not the limit's sentence.
  EXPECT_EQ(ExtensionRefused(600, S(running)), "");
  // With nothing remaining, 604800 would just fit under the limit, and the lease is not running
  // either, so the limit is not the reason.
  EXPECT_EQ(ExtensionRefused(604800, S({{"phase", "recovery-needed"}, {"remaining", 0}})), "");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Sentences, EveryCodeHasOnePlainSentence) {
  // A list kept by hand beside the table behind Sentences(). A code the daemon or the bridge gains
  // belongs in both; the loop below catches one that is listed here but has no sentence.
  const char* codes[] = {
      // The daemon's error codes and reasons.
      "invalid-request",
      "unsupported-operation",
      "daemon-unavailable",
      "invalid-reply",
      "invalid-duration",
      "invalid-battery-floors",
      "invalid-hotspot",
      "too-many-apps",
      "invalid-app",
      "untrusted-owner",
      "stale-owner",
      "another-owner",
      "lease-already-exists",
      "permanent-mode-on",
      "thermal-critical",
      "battery-unreadable",
      "battery-floor",
      "boot-unverified",
      "client-exited",
      "sleep-readback-mismatch",
      "invalid-extension",
      "lease-expired",
      "handoff-not-prepared",
      "permanent-handoff-unverified",
      "sleep-ownership-unverified",
      "sleep-restore-unverified",
      "low-power-unreadable",
      "low-power-ownership-unverified",
      "low-power-readback-mismatch",
      "lid-state-unavailable",
      "lid-state-changed",
      "too-many-processes",
      "pause-unverified",
      "process-tree-changed",
      "signed-root-daemon-required",
      "daemon-already-running",
      "daemon-stopped",
      "user-ended",
      "boot-changed",
      "deadline",
      "external-change",
      "manual-handoff",
      "user-recovery",
      "handoff-canceled",
      "helper-restarted",
      "start-unverified",
      "journal-failed",
      "journal-durability-unverified",
      "power-unverified",
      "low-power-unverified",
      "app-recovery-needed",
      "manual-recovery-required",
      "recovery-failed",
      // The bridge's.
      "signed-app-required",
      "macos-13-required",
      "helper-not-packaged",
      "helper-registration-required",
      "helper-registration-failed",
      "system-approval-required",
      "operation-in-flight",
      "operation-unverified",
      "helper-unavailable",
      "helper-short-of-resources",
      "short-of-resources",
      "helper-disconnected",
      "invalid-code-requirement",
      "invalid-hotspot-credential",
      "keychain-operation-unverified",
      "keychain-save-failed",
  };
  for (const char* code : codes) EXPECT_TRUE(Sentences().count(code)) << code;
  // Runs the other way, over the table itself, so entries absent from the list above are checked
  // too. A line feed inside a sentence would break the one line per problem that Problems prints.
  for (const auto& [code, text] : Sentences()) {
    EXPECT_EQ(text.find_first_of("()"), std::string::npos) << code;
    EXPECT_EQ(text.find('\n'), std::string::npos) << code;
  }
  // The daemon not being there reads the same however the bridge noticed.
  EXPECT_EQ(Explain("helper-not-packaged"), Explain("helper-unavailable"));
  // Text after "resume: " is detail and is carried through into the sentence. A code without an
  // entry is shown by its raw name, so a newer daemon's code still reaches the user.
  EXPECT_EQ(Explain("resume: pid 12 gone"), "resuming an application failed: pid 12 gone");
  EXPECT_EQ(Explain("something-new"), "the daemon reported something-new");
}

TEST(Problems, ExplainEveryCodeOfAReplyOnce) {
  // One error string can hold several codes separated by line feeds. The repeated journal-failed
  // is printed once, at the place where it first occurred.
  Json reply = {{"error", "journal-failed\nresume: pid 12 gone\njournal-failed"},
                {"status", Json::object()}};
  EXPECT_TRUE(Failed(reply));
  EXPECT_EQ(Problems(reply),
            "guardctl: the daemon could not write its journal\n"
            "guardctl: resuming an application failed: pid 12 gone\n");
  // An empty error does not mean success: the phase "unsupported" fails as well, and its
  // explanation is then taken from the status's reason.
  reply = {{"error", ""},
           {"status", {{"phase", "unsupported"}, {"reason", "helper-not-packaged"}}}};
  EXPECT_TRUE(Failed(reply));
  EXPECT_EQ(Problems(reply), "guardctl: " + Explain("helper-unavailable") + "\n");
  // The counterpart: a phase of "off" with no error is an ordinary answer and must not count as a
  // failure.
  EXPECT_FALSE(Failed({{"error", ""}, {"status", {{"phase", "off"}}}}));
}

TEST(Status, WithoutALeaseThePowerIsNotWatched) {
  // These values look like a machine without a battery. With the phase "off" they must not be
  // reported as such, whereas the running lease at the end of the test does show them as "no
  // battery, not charging".
  const Json power = {{"battery", false}, {"charging", false}, {"thermal", 0}};
  const std::string off = DescribeStatus(
      S({{"phase", "off"}, {"reason", "deadline"}, {"power", power}, {"apps", Json::array()}}));
  EXPECT_NE(off.find("power:     not watched while no lease runs\n"), std::string::npos) << off;
  EXPECT_EQ(off.find("no battery"), std::string::npos) << off;
  EXPECT_NE(off.find("reason:    its time is up\n"), std::string::npos) << off;
  const std::string running = DescribeStatus(
      S({{"phase", "error"}, {"reason", "another-owner"}, {"sessionId", "ab"}, {"power", power}}));
  EXPECT_EQ(running.find_first_of("()"), std::string::npos) << running;
  // "yours" follows from owned being true.
  const std::string ours = DescribeStatus(S({{"phase", "running"},
                                             {"remaining", 61},
                                             {"owned", true},
                                             {"sessionId", "ab"},
                                             {"power", power}}));
  EXPECT_NE(ours.find("power:     no battery, not charging"), std::string::npos) << ours;
  EXPECT_NE(ours.find("session:   ab, yours"), std::string::npos) << ours;
}

// Whoever asks while someone else's lease holds sleep off is told so, never
// that guard does not manage sleep.
TEST(Status, SleepHeldOffByAnotherLeaseIsSaidPlainly) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Sleep is disabled in all three views below; what differs is the lease information around it,
  // and that alone decides how the sleep line reads.
  const Json held = {{"sleepDisabled", true}, {"lowPower", true},  {"percent", 15},
                     {"battery", true},       {"charging", false}, {"thermal", 0}};
  // Another user's view: the daemon says only that another owner holds it.
  const std::string other_user = DescribeStatus(S({{"phase", "error"},
                                                   {"reason", "another-owner"},
                                                   {"owned", false},
                                                   {"deadline", 0},
                                                   {"sleepManaged", false},
                                                   {"power", held}}));
  // The deadline is 0 here, so no "until" may follow. The power line is still shown in full
  // although the phase is "error", because a lease is in force.
  EXPECT_NE(other_user.find("sleep:     held off by another lease\n"), std::string::npos)
      << other_user;
  EXPECT_NE(other_user.find("power:     battery 15%, not charging, thermal nominal, "
                            "low-power mode on\n"),
            std::string::npos)
      << other_user;
  // Another process of the same user sees the session and its deadline.
  const std::string sibling = DescribeStatus(S({{"phase", "running"},
                                                {"reason", "another-owner"},
                                                {"sessionId", "ab"},
                                                {"owned", false},
                                                {"deadline", 1'700'000'000},
                                                {"remaining", 60},
                                                {"sleepManaged", true},
                                                {"power", held}}));
  // 1'700'000'000 is 22:13:20 UTC on that day. The seconds are dropped from the text, and the
  // fixed TZ makes the result the same on any machine.
  EXPECT_NE(sibling.find("sleep:     held off by another lease until Tue 2023-11-14 22:13 UTC\n"),
            std::string::npos)
      << sibling;
  // Sleep is off but there is no lease and no another-owner reason, so the text must not credit
  // guard or another lease with it.
  const std::string no_lease = DescribeStatus(S({{"phase", "off"}, {"power", held}}));
  EXPECT_NE(no_lease.find("sleep:     disabled, but not by guard\n"), std::string::npos)
      << no_lease;
  // Checks all three texts for the misleading wording, whatever else their sleep lines say.
  for (const std::string* s : {&other_user, &sibling, &no_lease})
    EXPECT_EQ(s->find("not managed"), std::string::npos) << *s;
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LiveLine, ShowsPhaseTimeLowPowerAndHotspot) {
  EXPECT_EQ(LiveLine(S({{"phase", "running"},
                        {"remaining", 61},
                        {"reason", ""},
                        {"power", {{"lowPower", true}}},
                        {"network", "joining-hotspot"}})),
            "guardctl: running, 1m1s left, low-power mode on, hotspot joining");
  // Without a lease the time left is omitted, and "not-enabled" adds no hotspot part, since
  // Hotspot returns an empty string for it.
  EXPECT_EQ(LiveLine(S({{"phase", "off"}, {"reason", "deadline"}, {"network", "not-enabled"}})),
            "guardctl: off, its time is up");
  // Online through another network is not the hotspot joined.
  const Json online = {{"phase", "running"}, {"remaining", 61}, {"network", "online"}};
  // The same status word, "online", reads two ways. The second argument tells whether the hotspot
  // was joined; left out, it counts as not joined.
  EXPECT_EQ(LiveLine(S(online)),
            "guardctl: running, 1m1s left, hotspot not needed, online without it");
  EXPECT_EQ(LiveLine(S(online), true), "guardctl: running, 1m1s left, hotspot joined, online");
  // rfind with position 0 tests for a prefix, so only the start of these texts is fixed and the
  // explanation after it may be reworded.
  for (const char* word : {"hotspot-password-missing", "wifi-unavailable", "hotspot-not-found"})
    EXPECT_EQ(Hotspot(word, false).rfind("not joined: ", 0), 0u) << word;
  EXPECT_EQ(Hotspot("not-enabled", false), "");
}

TEST(Status, ShowsTheReasonLowPowerAndWhatWillBePaused) {
  // The second object supplies what the status lacks, the purpose of the lease and whether the
  // hotspot was joined. The second application's name equals its identifier, so the identifier is
  // printed once instead of twice.
  const std::string shown = DescribeStatus(
      S({{"phase", "running"},
         {"remaining", 61},
         {"owned", true},
         {"sessionId", "ab"},
         {"power", {{"lowPower", true}, {"battery", true}}},
         {"network", "online"},
         {"apps",
          {{{"bundle", "org.a.b"}, {"name", "Player"}, {"reason", "eligible"}},
           {{"bundle", "org.c.d"}, {"name", "org.c.d"}, {"reason", "not-running"}}}}}),
      {{"why", "nightly backup"}, {"joined", false}});
  for (const char* want : {"for:       nightly backup\n", "low power: on\n",
                           "hotspot:   not needed, online without it\n",
                           "pause:     org.a.b Player, will be paused while the lid is closed\n",
                           "pause:     org.c.d, not running, nothing to pause\n"})
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in\n" << shown;
}

// The manual page, the completions and the README say what the table says.
TEST(Docs, MatchTheCommandTable) {
  // The directory and the README path are compiled in as macros, so the test reads the source tree
  // and not its working directory.
  const fs::path dir = GUARDCTL_SOURCE_DIR;
  const std::pair<const char*, std::string> files[] = {
      {"guardctl.1", ManPage()},
      {"guardctl.bash", BashCompletion()},
      {"_guardctl", ZshCompletion()},
  };
  for (const auto& [name, text] : files)
    EXPECT_EQ(ReadFile(dir / name), text)
        << name << " differs from the command table; run guardctl-docs " << dir.string();
  std::string block;
  std::istringstream lines(CommandList());
  // Indents the list by four spaces, as a Markdown code block. Empty lines get no spaces, so the
  // README needs no trailing blanks to match.
  for (std::string l; std::getline(lines, l);) block += (l.empty() ? "" : "    " + l) + "\n";
  const std::string readme = ReadFile(GUARDCTL_README);
  // The line feeds around the block tie the match to whole lines and require an empty line after
  // it, so an extra command following directly in the README also fails.
  EXPECT_NE(readme.find("\n" + block + "\n"), std::string::npos)
      << "README.md's guardctl commands differ from --help; they should read:\n"
      << block;
  // The README's "Exit status:" sentence names every status that --help lists.
  const auto exit_at = readme.find("Exit status: ");
  // Must stop the test when the sentence is missing, because substr throws when its start lies
  // beyond the end of the text.
  ASSERT_NE(exit_at, std::string::npos);
  std::string sentence = readme.substr(exit_at, readme.find(". ", exit_at) - exit_at);
  // The sentence may be wrapped in the README. Turning line feeds into spaces lets a status at the
  // edge of a line match the search for the number between two spaces.
  for (char& ch : sentence)
    if (ch == '\n') ch = ' ';
  for (const ExitEntry& e : ExitStatuses()) {
    // "other" stands for no particular number, so the sentence is not searched for it.
    if (e.status == "other") continue;
    EXPECT_NE(sentence.find(" " + std::string(e.status) + " "), std::string::npos)
        << "README.md's exit statuses lack " << e.status << ": " << sentence;
  }
  for (const CommandEntry& c : Commands()) {
    EXPECT_NE(Usage().find("  " + std::string(c.name)), std::string::npos) << c.name;
    std::string roff;
    // Hyphens are escaped in the manual page so that roff sets them as plain minus signs; the name
    // must be escaped likewise before it is searched for.
    for (char ch : c.name) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
    EXPECT_NE(ManPage().find("\\fB" + roff + "\\fR"), std::string::npos) << c.name;
  }
}

// A control server on a thread, in a private runtime directory of the test.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array. It creates the
    // directory with mode 0700, which the runtime directory check demands.
    char tmpl[] = "/tmp/guardctl-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The server goes first, while its directory still exists. For a test that never called Start
    // this does nothing, as there is no thread to join and no server to destroy.
    Stop();
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  void Start() {
    std::string error;
    // Opened on the test's thread, before the other one starts, so the socket is there when Start
    // returns and a client can connect without waiting or retrying.
    server_ = control::Server::Open(error);
    ASSERT_TRUE(server_) << error;
    thread_ = std::thread([this] {
      // The descriptors are gathered afresh each round because connections come and go. The 50 ms
      // limit on poll bounds how long the loop takes to notice stop_ when nothing happens.
      while (!stop_) {
        std::vector<pollfd> fds;
        server_->Watch(fds);
        ::poll(fds.data(), fds.size(), 50);
        // The handler returns the request inside the status, so a test can see what arrived, and
        // counts its calls, so a test can see that a refused request never got this far.
        server_->Serve(fds, 0, [this](const Json& request) {
          ++handled_;
          return Json{{"error", ""}, {"status", {{"asked", request}}}};
        });
      }
    });
  }
  void Stop() {
    // The order is needed: the thread uses server_ without a lock, so it must have ended before
    // the server is destroyed. Calling this twice is harmless, which TearDown relies on. stop_
    // stays set, so the server cannot be started again in the same test.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  // Sends raw bytes; the answer line, empty when the connection just closed.
  std::string Raw(const std::string& bytes) {
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + control::kSocketName;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_WR);
    // Only the sending side has been shut down, so the server sees the end of the request while
    // the answer can still come back. Reading goes on until the server closes the connection.
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(sock, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(sock);
    return out;
  }

  std::string dir_;
  std::unique_ptr<control::Server> server_;
  std::thread thread_;
  // Atomic because both threads use them: the test sets stop_ for the server's loop, and the loop
  // raises handled_ for the test to read.
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
};

TEST_F(Control, AnswersTheUserAndRefusesWhatItCannotRead) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/" + control::kSocketName).c_str(), &st), 0);
  // Only the owner may read or write the socket; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A client that sends nothing holds no one up.
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", dir_.c_str(), control::kSocketName);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::string error;
  auto reply = control::Ask({{"method", "extend"}, {"seconds", 600}}, error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ((*reply)["status"]["asked"]["seconds"], 600);

  // The cases cover text that is not JSON, JSON that is not an object, values the methods do not
  // accept, a request without its final line feed, and one longer than kMaxRequest. The first four
  // kinds share one code; the length has its own.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"garbage\n", "invalid-request"},
      {"[1,2]\n", "invalid-request"},
      {R"({"method":"extend","seconds":59})"
       "\n",
       "invalid-request"},
      {R"({"method":"end","sessionId":"x"})"
       "\n",
       "invalid-request"},
      {R"({"method":"join","seconds":30})"
       "\n",
       "invalid-request"},
      {R"({"method":"join","seconds":0,"why":")" + std::string(201, 'x') + "\"}\n",
       "invalid-request"},
      {R"({"method":"start"})", "invalid-request"},  // ended by the close, not a line feed
      {std::string(control::kMaxRequest + 100, '{'), "request-too-large"},
  };
  for (const Case& c : cases) {
    // Parsed without exceptions, so a malformed answer yields a discarded value instead of
    // throwing at this point.
    Json answer = Json::parse(Raw(c.bytes), nullptr, false);
    EXPECT_EQ(answer.value("error", ""), c.error) << c.bytes.substr(0, 40);
  }
  // Still 1, from the extend request above: none of the refused requests reached the handler.
  EXPECT_EQ(handled_, 1);
  ::close(idle);

  // Still serving; a second hold of the user is refused.
  reply = control::Ask({{"method", "status"}}, error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(handled_, 2);
  // The first server is still open and keeps its place; the second must fail without disturbing
  // it.
  EXPECT_FALSE(control::Server::Open(error));
  EXPECT_NE(error.find("another guardctl hold of yours is running"), std::string::npos) << error;

  // Gone with the server: no hold, and no error.
  Stop();
  error.clear();
  // No reply together with an empty error is how a caller tells that no hold is running from a
  // failure to reach one. The error is cleared beforehand because the refused Open left its text
  // there.
  EXPECT_FALSE(control::Ask({{"method", "status"}}, error));
  EXPECT_EQ(error, "");
  // Closing the server also removes the socket file, so nothing stale is left for the next one.
  EXPECT_FALSE(fs::exists(dir_ + "/" + control::kSocketName));
}

TEST_F(Control, OnlyAPrivateDirectoryOfTheUser) {
  std::string error;
  ::chmod(dir_.c_str(), 0755);
  // With mode 0755 others can list the directory, which is enough for it to be refused although
  // the user owns it.
  EXPECT_FALSE(control::RuntimeDir(error).Valid());
  EXPECT_NE(error.find("is not a private directory of yours"), std::string::npos) << error;
  ::chmod(dir_.c_str(), 0700);
  // The link points at a directory that would itself pass, so the refusal is due to the link
  // alone. It lies beside dir_, not inside it, and therefore has to be removed separately from
  // what TearDown deletes.
  const std::string link = dir_ + ".link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  error.clear();
  EXPECT_FALSE(control::RuntimeDir(error).Valid());
  EXPECT_FALSE(control::Server::Open(error));
  ::unlink(link.c_str());
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_FALSE(control::RuntimeDir(error).Valid());
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // The same directory named directly is accepted, which shows that the refusals before it came
  // from the mode, the link and the relative path.
  EXPECT_TRUE(control::RuntimeDir(error).Valid());
  // Something else in the socket's place is left alone.
  std::ofstream(dir_ + "/" + control::kSocketName) << "mine";
  EXPECT_FALSE(control::Server::Open(error));
  EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
  // Open must not only fail but leave the file's contents as they were, rather than clearing the
  // path to make room for its socket.
  EXPECT_EQ(ReadFile(dir_ + "/" + control::kSocketName), "mine");
}

}  // namespace
}  // namespace keepawake::guardctl
