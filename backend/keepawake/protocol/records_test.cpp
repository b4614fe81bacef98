/*
 * Tests the configuration checks, the JSON text of the records and the rules for reading it. The
 * validation table applies one edit to a fresh valid configuration per row and compares the
 * resulting code. The JSON tests compare written text literally, put it back through ParseJson for
 * round trips, and feed hand-written documents to the strict and the lenient reader to show where
 * they differ. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "keepawake/protocol/records.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake {
namespace {

// Passes every check as it stands (3600 seconds, 10 < 30, no hotspot, apps absent), so a table row
// fails only through its own edit. The last test spells these numbers out in its expected text.
Config ValidConfig() {
  Config c;
  c.Seconds = 3600;
  c.LowPowerFloor = 30;
  c.EndFloor = 10;
  return c;
}

struct ValidateCase {
  const char* name;
  void (*edit)(Config&);
  const char* want;  // "" for no error
};

const ValidateCase kValidateCases[] = {
    {"valid", [](Config&) {}, ""},
    {"seconds 59", [](Config& c) { c.Seconds = 59; }, "invalid-duration"},
    {"seconds 60", [](Config& c) { c.Seconds = 60; }, ""},
    {"seconds 7 days", [](Config& c) { c.Seconds = 604800; }, ""},
    {"seconds 7 days + 1", [](Config& c) { c.Seconds = 604801; }, "invalid-duration"},
    {"floors 0/50",
     [](Config& c) {
       c.EndFloor = 0;
       c.LowPowerFloor = 50;
     },
     "invalid-battery-floors"},
    {"floors 50/50",
     [](Config& c) {
       c.EndFloor = 50;
       c.LowPowerFloor = 50;
     },
     "invalid-battery-floors"},
    {"floors 60/50",
     [](Config& c) {
       c.EndFloor = 60;
       c.LowPowerFloor = 50;
     },
     "invalid-battery-floors"},
    {"floors 10/100",
     [](Config& c) {
       c.EndFloor = 10;
       c.LowPowerFloor = 100;
     },
     "invalid-battery-floors"},
    {"floors 1/2",
     [](Config& c) {
       c.EndFloor = 1;
       c.LowPowerFloor = 2;
     },
     ""},
    {"floors 98/99",
     [](Config& c) {
       c.EndFloor = 98;
       c.LowPowerFloor = 99;
     },
     ""},
    {"duration checked first",
     [](Config& c) {
       c.Seconds = 1;
       c.EndFloor = 60;
     },
     "invalid-duration"},
    {"ssid ignored without hotspot", [](Config& c) { c.SSID = std::string(40, '\t'); }, ""},
    {"hotspot ssid 32 bytes",
     [](Config& c) {
       c.Hotspot = true;
       c.SSID = std::string(32, 'a');
     },
     ""},
    {"hotspot ssid 33 bytes",
     [](Config& c) {
       c.Hotspot = true;
       c.SSID = std::string(33, 'a');
     },
     "invalid-hotspot"},
    {"hotspot ssid blanks",
     [](Config& c) {
       c.Hotspot = true;
       // Spaces, U+FEFF and U+3000: all of them are trimmable, so the name is blank although it
       // holds nine bytes.
       c.SSID = "  \xEF\xBB\xBF \xE3\x80\x80";
     },
     "invalid-hotspot"},
    {"hotspot ssid empty", [](Config& c) { c.Hotspot = true; }, "invalid-hotspot"},
    {"hotspot ssid tab",
     [](Config& c) {
       c.Hotspot = true;
       c.SSID = "my\tnet";
     },
     "invalid-hotspot"},
    {"hotspot ssid DEL and bad utf8",
     [](Config& c) {
       c.Hotspot = true;
       // 0x7F is not below 0x20, and 0xFF passes because bytes are compared as unsigned; the name
       // need not be valid UTF-8.
       c.SSID = "a\x7f\xff";
     },
     ""},
    {"hotspot ssid inner blank",
     [](Config& c) {
       c.Hotspot = true;
       c.SSID = " my net ";
     },
     ""},
    {"33 apps",
     [](Config& c) {
       c.Apps.emplace();
       // Names com.app0 to com.app32 are valid and distinct, so only their number can fail.
       for (int i = 0; i < 33; ++i) c.Apps->push_back("com.app" + std::to_string(i));
     },
     "too-many-apps"},
    {"32 apps",
     [](Config& c) {
       c.Apps.emplace();
       for (int i = 0; i < 32; ++i) c.Apps->push_back("com.app" + std::to_string(i));
     },
     ""},
    {"app too short", [](Config& c) { c.Apps = {{"ab"}}; }, "invalid-app"},
    {"app 200 bytes", [](Config& c) { c.Apps = {{std::string(200, 'a')}}; }, ""},
    {"app 201 bytes", [](Config& c) { c.Apps = {{std::string(201, 'a')}}; }, "invalid-app"},
    {"app leading hyphen", [](Config& c) { c.Apps = {{"-com.app"}}; }, "invalid-app"},
    {"app bang", [](Config& c) { c.Apps = {{"com.app!"}}; }, "invalid-app"},
    {"app repeated",
     [](Config& c) {
       c.Apps = {{"com.a_b-c", "com.x", "com.a_b-c"}};
     },
     "invalid-app"},
    {"too many apps before bad app", [](Config& c) { c.Apps = std::vector<std::string>(33, "!"); },
     "too-many-apps"},
};

TEST(ConfigValidate, Table) {
  for (const ValidateCase& tc : kValidateCases) {
    Config c = ValidConfig();
    tc.edit(c);
    EXPECT_EQ(c.Validate().Message(), tc.want) << tc.name;
  }
}

TEST(RecordJson, OptionalsNullAndEscapes) {
  Power p;
  p.Battery = true;
  EXPECT_EQ(ToJson(p), R"({"sleepDisabled":false,"lowPower":null,"percent":null,"battery":true,)"
                       R"("charging":false,"thermal":0,"lidClosed":null})");
  Config c;
  c.SSID = "<a&b>\xE2\x80\xA8";
  EXPECT_EQ(ToJson(c), R"({"seconds":0,"lowPowerFloor":0,"endFloor":0,"apps":null,)"
                       R"("hotspot":false,"ssid":"\u003ca\u0026b\u003e\u2028"})");
  Request r;
  r.Method = "status";
  // Five fields are absent because they are marked kUnlessEmpty; enabled and config are written
  // even at their defaults.
  EXPECT_EQ(ToJson(r), R"({"method":"status","enabled":false,"config":{"seconds":0,)"
                       R"("lowPowerFloor":0,"endFloor":0,"apps":null,"hotspot":false,"ssid":""}})");
}

TEST(RecordJson, ReadingRulesForTypesAndKeys) {
  // Case-insensitive keys, unknown keys ignored unless refused, null leaves empty.
  auto power = ParseJson<Power>(R"({"SLEEPDISABLED":true,"percent":42,"lidClosed":null,"x":1})");
  ASSERT_TRUE(power.Ok()) << power.Error().Message();
  EXPECT_TRUE(power->SleepDisabled);
  EXPECT_EQ(power->Percent, 42);
  EXPECT_FALSE(power->LidClosed.has_value());
  EXPECT_FALSE(ParseJson<Power>(R"({"x":1})", UnknownKeys::kRefuse).Ok());

  // 1.0 and 1e2 are whole numbers but parse as floating point, so an integer field refuses them.
  // 9223372036854775808 is one above the int64 maximum. The last two have text after the object,
  // which makes the document malformed.
  const char* refused[] = {
      R"({"percent":1.5})",
      R"({"percent":1.0})",
      R"({"percent":1e2})",
      R"({"percent":"5"})",
      R"({"battery":1})",
      R"({"thermal":9223372036854775808})",
      R"([])",
      R"({"percent":5} x)",
      R"({"percent":5}{})",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseJson<Power>(text).Ok()) << text;
  EXPECT_TRUE(ParseJson<Power>("{}\n\t ").Ok());

  // A process row (the journal's stopped processes, the table's text).
  auto row = ParseJson<Process>(
      R"({"pid":42,"parent":1,"uid":501,"start":7,"bundle":"org.example.app","name":"App",)"
      R"("executable":"/opt/app","protected":false,"stopped":true,"unknown":1})");
  ASSERT_TRUE(row.Ok()) << row.Error().Message();
  EXPECT_EQ(row->PID, 42);
  EXPECT_EQ(row->UID, 501u);
  EXPECT_EQ(row->Bundle, "org.example.app");
  EXPECT_TRUE(row->Stopped);
  // The first three parse but do not fit: no object, a string for a number, a negative value for
  // an unsigned field. The last two already fail in the parser.
  for (const char* bad : {"[1]", R"({"pid":"x"})", R"({"uid":-1})", "{", ""})
    EXPECT_FALSE(ParseJson<Process>(bad).Ok()) << bad;

  auto cfg = ParseJson<Config>(R"({"apps":null})");
  ASSERT_TRUE(cfg.Ok());
  EXPECT_FALSE(cfg->Apps.has_value());
  EXPECT_FALSE(ParseJson<Config>(R"({"apps":[1]})").Ok());
}

TEST(RecordJson, ReplyRoundTrip) {
  Reply r;
  r.Status.Supported = true;
  r.Status.Revision = 7;
  r.Status.Phase = Phase::kRunning;
  // emplace makes the reading present and returns it; its other fields keep their defaults, so the
  // unset optionals travel as null and come back empty.
  r.Status.Power.emplace().Percent = 80;
  r.Status.Apps = {{"com.a", "A", "paused", true}};
  r.Error = "stale-owner";
  auto back = ParseJson<Reply>(ToJson(r));
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(*back, r);
}

TEST(RecordJson, PhasesAndReasonsAsTheirWireTexts) {
  Snapshot s;
  EXPECT_NE(ToJson(s).find(R"("phase":"","reason":"")"), std::string::npos);
  s.Phase = Phase::kRecoveryNeeded;
  s.Reason = Reason::kJournalDurabilityUnverified;
  const std::string text = ToJson(s);
  EXPECT_NE(text.find(R"("phase":"recovery-needed","reason":"journal-durability-unverified")"),
            std::string::npos);
  auto back = ParseJson<Snapshot>(text);
  ASSERT_TRUE(back.Ok()) << back.Error().Message();
  EXPECT_EQ(*back, s);

  // Every value has its own text, and reads back as itself.
  std::set<std::string_view> texts;
  // Relies on the enumerators being consecutive with kHelperDisconnected last; a reason added
  // after it needs a new bound here.
  for (int i = 0; i <= static_cast<int>(Reason::kHelperDisconnected); ++i) {
    const auto r = static_cast<Reason>(i);
    Reason read = Reason::kNone;
    // A reason without a table row also fails here: its text would be empty, which kNone has
    // already put in the set.
    EXPECT_TRUE(texts.insert(Text(r)).second) << Text(r);
    EXPECT_TRUE(FromText(Text(r), read) && read == r) << Text(r);
  }
  // No set is needed: a phase whose text repeated an earlier row's would read back as that earlier
  // phase and fail the comparison.
  for (int i = 0; i <= static_cast<int>(Phase::kNeedsApproval); ++i) {
    const auto p = static_cast<Phase>(i);
    Phase read = Phase::kNone;
    EXPECT_TRUE(FromText(Text(p), read) && read == p) << Text(p);
  }

  // A text outside the vocabulary, or in another letter case, is refused.
  for (const char* bad : {R"({"phase":"paused"})", R"({"phase":"Running"})", R"({"phase":1})",
                          R"({"reason":"helper-gone"})"})
    EXPECT_FALSE(ParseJson<Snapshot>(bad).Ok()) << bad;
}

TEST(RecordJson, ALenientReadLeavesWhatDoesNotReadEmpty) {
  // What a bridge may hold: its own keys, a value of another type, a text
  // outside the vocabulary, no power reading.
  const auto doc = nlohmann::json::parse(
      R"({"status":{"phase":"running","owned":true,"revision":-1,"reason":"later-reason",)"
      R"("sessionId":"s1","SessionID":"s2","apps":[{"bundle":"com.a","paused":"yes"}],)"
      R"("extra":[1]},"error":7,"hold":{}})");
  // Each failure stays with the innermost field: revision -1 becomes 0, the unlisted reason kNone,
  // and paused false, while the row keeps its bundle and the rest of the status survives.
  // SessionID, extra and hold match no field and are skipped.
  const Reply r = ReadLeniently<Reply>(doc);
  EXPECT_EQ(r.Status.Phase, Phase::kRunning);
  EXPECT_TRUE(r.Status.Owned);
  EXPECT_EQ(r.Status.SessionID, "s1");  // keys match exactly, as the document's readers match them
  EXPECT_EQ(r.Status.Revision, 0u);
  EXPECT_EQ(r.Status.Reason, Reason::kNone);
  EXPECT_FALSE(r.Status.Power.has_value());
  ASSERT_EQ(r.Status.Apps.size(), 1u);
  EXPECT_EQ(r.Status.Apps[0], (AppRow{"com.a", "", "", false}));
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(ParseJson<Reply>(doc.dump()).Ok());  // the strict reader refuses it

  // null reads as success with nothing set; the array and the string are refused as a whole and
  // give the empty record; in the last, only the status field is emptied.
  for (const char* other : {"null", "[1]", R"("text")", R"({"status":5})"})
    EXPECT_EQ(ReadLeniently<Reply>(nlohmann::json::parse(other)), Reply{}) << other;
}

TEST(RecordJson, RequestWritesFieldsThatAreLeftOutWhenEmpty) {
  Request r;
  r.Method = "handoff";
  r.SessionID = "s1";
  // Zero is the only value that leaves seconds out, so a negative one is written.
  r.Seconds = -5;
  r.Enabled = true;
  r.Config = ValidConfig();
  r.Scope = "all";
  r.SSID = "net";
  r.Password = "pw";
  const std::string text = ToJson(r);
  EXPECT_EQ(text, R"({"method":"handoff","sessionId":"s1","seconds":-5,"enabled":true,)"
                  R"("config":{"seconds":3600,"lowPowerFloor":30,"endFloor":10,"apps":null,)"
                  R"("hotspot":false,"ssid":""},"scope":"all","ssid":"net","password":"pw"})");
  // Refusing unknown keys proves that each key the writer produced, nested ones included, belongs
  // to a field.
  auto back = ParseJson<Request>(text, UnknownKeys::kRefuse);
  ASSERT_TRUE(back.Ok()) << back.Error().Message();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace keepawake
