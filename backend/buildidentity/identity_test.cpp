#include "buildidentity/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "buildidentity/json_fields.h"
#include "buildidentity/marker.h"

namespace buildidentity {
namespace {

using json = nlohmann::json;

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// The members of a release marker; json's default object sorts keys, so
// dump() gives the compact, alphabetical form the build writes.
json ReleaseFields() {
  return {{"app_version", "1.1.0-beta.62"},
          {"build_id", "release-1234.darwin-amd64.0123456"},
          {"product", "quor-desktop"},
          {"remote_reporting_ready", true},
          {"schema_version", 1},
          {"sentry_dist", "release-1234.darwin-amd64.0123456"},
          {"sentry_release", "quor-desktop@1.1.0-beta.62"},
          {"source_commit_sha", kSha},
          {"source_dirty", false},
          {"source_ref", "v1.1.0-beta.62"},
          {"source_repo", "Korvan/quor-desktop"},
          {"target", "x86_64-apple-darwin"}};
}

std::string MarkerOf(std::string_view payload_json) {
  return "QUOR-DESKTOP-BUILD-IDENTITY-V1:" + base::Base64UrlEncode(payload_json) + ":END";
}

Identity ReleaseIdentity() {
  Identity id;
  id.SchemaVersion = 1;
  id.Product = "quor-desktop";
  id.AppVersion = "1.1.0-beta.62";
  id.BuildID = "release-1234.darwin-amd64.0123456";
  id.SourceRepo = "Korvan/quor-desktop";
  id.SourceRef = "v1.1.0-beta.62";
  id.SourceCommitSHA = kSha;
  id.SourceDirty = false;
  id.Target = "x86_64-apple-darwin";
  id.SentryRelease = "quor-desktop@1.1.0-beta.62";
  id.SentryDist = id.BuildID;
  id.RemoteReportingReady = true;
  return id;
}

TEST(ParseMarker, AcceptsTheReleaseMarker) {
  base::Result<Identity> id = ParseMarker(MarkerOf(ReleaseFields().dump()));
  ASSERT_TRUE(id.Ok()) << id.Error().Message();
  EXPECT_EQ(*id, ReleaseIdentity());
}

std::string With(const std::function<void(json&)>& change);

TEST(ParseMarker, AcceptsNamesAtTheirLimits) {
  for (const char* ref : {"v1.1.0-beta.62", "release-1.1_x"}) {
    base::Result<Identity> id = ParseMarker(With([&](json& j) { j["source_ref"] = ref; }));
    EXPECT_TRUE(id.Ok()) << ref << ": " << id.Error().Message();
  }
  base::Result<Identity> longest =
      ParseMarker(With([](json& j) { j["source_ref"] = std::string(160, 'r'); }));
  EXPECT_TRUE(longest.Ok()) << longest.Error().Message();
}

struct Fault {
  const char* name;
  std::function<std::string()> marker;
  std::string message;  // exact, or a prefix when it ends with "*"
};

std::string With(const std::function<void(json&)>& change) {
  json j = ReleaseFields();
  change(j);
  return MarkerOf(j.dump());
}

TEST(ParseMarker, RefusesEachFaultWithItsMessage) {
  const std::string invalid_json = "build identity marker JSON is invalid: ";
  const std::string incomplete = "build identity marker is incomplete";
  const std::string release = MarkerOf(ReleaseFields().dump());
  const std::string payload = base::Base64UrlEncode(ReleaseFields().dump());
  const Fault faults[] = {
      {"no suffix", [&] { return release.substr(0, release.size() - 4); },
       "build identity marker framing is invalid"},
      {"short", [] { return std::string("QUOR-DESKTOP-BUILD-IDENTITY-V1"); },
       "build identity marker framing is invalid"},
      {"other prefix", [&] { return "QUOR-DESKTOP-BUILD-IDENTITY-V2:" + payload + ":END"; },
       "build identity marker framing is invalid"},
      {"empty", [] { return std::string("QUOR-DESKTOP-BUILD-IDENTITY-V1::END"); },
       "build identity marker is empty"},
      {"padded payload", [] { return std::string("QUOR-DESKTOP-BUILD-IDENTITY-V1:e30=:END"); },
       "build identity marker payload is invalid: *"},
      {"standard alphabet", [] { return std::string("QUOR-DESKTOP-BUILD-IDENTITY-V1:+/8:END"); },
       "build identity marker payload is invalid: *"},
      {"duplicate product",
       [] { return MarkerOf(R"({"product":"quor-desktop","product":"quor-desktop"})"); },
       invalid_json + "duplicate marker field: product"},
      {"trailing value", [&] { return MarkerOf(ReleaseFields().dump() + " {}"); },
       invalid_json + "build identity marker has trailing JSON"},
      {"trailing garbage", [&] { return MarkerOf(ReleaseFields().dump() + " x"); },
       invalid_json + "invalid trailing JSON: *"},
      {"unknown key", [] { return With([](json& j) { j["extra"] = "x"; }); },
       invalid_json + "unknown field \"extra\""},
      {"key case", [] { return With([](json& j) { j["Product"] = "quor-desktop"; }); },
       invalid_json + "unknown field \"Product\""},
      {"wrong type", [] { return With([](json& j) { j["schema_version"] = "1"; }); },
       invalid_json + "field \"schema_version\" must be an integer"},
      {"not an object", [] { return MarkerOf("[1]"); },
       invalid_json + "identity must be a JSON object"},
      {"cli product",
       [] {
         return With([](json& j) {
           j["product"] = "quor-cli";
           j["source_repo"] = "Korvan/quor";
           j["sentry_release"] = "quor-cli@1.1.0-beta.62";
         });
       },
       "build identity marker is not a desktop build"},
      {"dev build id",
       [] { return With([](json& j) { j["build_id"] = j["sentry_dist"] = "dev-unknown"; }); },
       incomplete},
      {"uppercase commit",
       [] {
         return With(
             [](json& j) { j["source_commit_sha"] = "0123456789ABCDEF0123456789abcdef01234567"; });
       },
       incomplete},
      {"short commit",
       [] { return With([](json& j) { j["source_commit_sha"] = kSha.substr(1); }); }, incomplete},
      {"build id outside its characters",
       [] { return With([](json& j) { j["build_id"] = j["sentry_dist"] = "b 1"; }); }, incomplete},
      {"ref of 161 characters",
       [] { return With([](json& j) { j["source_ref"] = std::string(161, 'r'); }); }, incomplete},
      {"linux target",
       [] { return With([](json& j) { j["target"] = "x86_64-unknown-linux-gnu"; }); }, incomplete},
      {"schema 2", [] { return With([](json& j) { j["schema_version"] = 2; }); }, incomplete},
      {"missing ref", [] { return With([](json& j) { j.erase("source_ref"); }); }, incomplete},
      {"release of another version",
       [] { return With([](json& j) { j["sentry_release"] = "quor-desktop@1.1.0-beta.63"; }); },
       "build identity marker release is inconsistent"},
      {"dist differs", [] { return With([](json& j) { j["sentry_dist"] = "other"; }); },
       "build identity marker dist is inconsistent"},
      {"dirty and ready", [] { return With([](json& j) { j["source_dirty"] = true; }); },
       "dirty build identity cannot claim remote reporting readiness"},
  };
  for (const Fault& f : faults) {
    base::Result<Identity> r = ParseMarker(f.marker());
    ASSERT_FALSE(r.Ok()) << f.name;
    const std::string& got = r.Error().Message();
    if (f.message.back() == '*')
      EXPECT_EQ(got.substr(0, f.message.size() - 1), f.message.substr(0, f.message.size() - 1))
          << f.name;
    else
      EXPECT_EQ(got, f.message) << f.name;
  }
}

TEST(ParseMarker, DirtyWithoutReportingIsAccepted) {
  base::Result<Identity> r = ParseMarker(With([](json& j) {
    j["source_dirty"] = true;
    j["remote_reporting_ready"] = false;
  }));
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_TRUE(r->SourceDirty);
}

TEST(ParseMarker, CliIdentityIsKnownButNotDesktop) {
  Identity id = ReleaseIdentity();
  id.Product = "quor-cli";
  id.SourceRepo = "Korvan/quor";
  EXPECT_TRUE(IsKnown(id));
  id.SourceRepo = "Korvan/quor-desktop";
  EXPECT_FALSE(IsKnown(id));  // not a trusted pairing
}

TEST(DuplicateFields, ScansEveryObjectOnItsOwnAndTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"A":0})", ""},
      {R"({"x":{"k":1,"k":2}})", "duplicate marker field: k"},
      {R"([{"k":1},{"k":1,"k":1}])", "duplicate marker field: k"},
      {"{} \n", ""},
      {"12", ""},
      {"{} []", "build identity marker has trailing JSON"},
      {"1 2", "build identity marker has trailing JSON"},
      {"{} \"s\"", "build identity marker has trailing JSON"},
      {"1x", "invalid trailing JSON: *"},
      {"{} ]", "invalid trailing JSON: *"},
      {"{} \"open", "invalid trailing JSON: *"},
      {R"({"a":)", "[json.exception.parse_error*"},
      {"", "[json.exception.parse_error*"},
  };
  for (const auto& [doc, want] : cases) {
    base::Error err = rejectDuplicateJSONFields(doc);
    std::string w = want;
    if (w.empty()) {
      EXPECT_TRUE(err.Ok()) << doc << ": " << err.Message();
    } else if (w.back() == '*') {
      EXPECT_EQ(err.Message().substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << doc;
    } else {
      EXPECT_EQ(err.Message(), w) << doc;
    }
  }
}

TEST(Snapshot, ReleaseMarkerServesOnlyItsOwnVersion) {
  const std::string marker = MarkerOf(ReleaseFields().dump());
  EXPECT_EQ(SnapshotOf(marker, "1.1.0-beta.62"), ReleaseIdentity());
  EXPECT_EQ(SnapshotOf(marker, " 1.1.0-beta.62\n"), ReleaseIdentity());

  Identity other = SnapshotOf(marker, "1.1.0-beta.63");
  EXPECT_EQ(other.AppVersion, "1.1.0-beta.63");
  EXPECT_EQ(other.SentryRelease, "quor-desktop@1.1.0-beta.63");
  EXPECT_EQ(other.BuildID, "dev-unknown");
  EXPECT_EQ(SnapshotOf("damaged", "1.1.0-beta.62").BuildID, "dev-unknown");
}

TEST(Snapshot, FallbackJsonLeavesOutEmptyFields) {
  Identity id = SnapshotOf("", " 2.0.0 ");
  EXPECT_EQ(ToJSON(id),
            R"({"schema_version":1,"product":"quor-desktop","app_version":"2.0.0",)"
            R"("build_id":"dev-unknown","source_repo":"Korvan/quor-desktop","source_ref":"dev",)"
            R"("source_dirty":true,"target":")" +
                RuntimeTarget() +
                R"(","sentry_release":"quor-desktop@2.0.0","remote_reporting_ready":false})");
  EXPECT_EQ(
      ToJSON(ReleaseIdentity()),
      R"({"schema_version":1,"product":"quor-desktop","app_version":"1.1.0-beta.62",)"
      R"("build_id":"release-1234.darwin-amd64.0123456","source_repo":"Korvan/quor-desktop",)"
      R"("source_ref":"v1.1.0-beta.62","source_commit_sha":")" +
          kSha +
          R"(","source_dirty":false,"target":"x86_64-apple-darwin",)"
          R"("sentry_release":"quor-desktop@1.1.0-beta.62",)"
          R"("sentry_dist":"release-1234.darwin-amd64.0123456","remote_reporting_ready":true})");
}

TEST(Release, TrimsBothParts) { EXPECT_EQ(Release(" quor-cli\t", "\n1.0 "), "quor-cli@1.0"); }

TEST(RuntimeTarget, NamesThisPlatform) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(RuntimeTarget(), "linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(RuntimeTarget(), "linux/arm64");
#else
  GTEST_SKIP() << "no expectation for this platform";
#endif
}

// The marker the build wrote: framed, alphabetical, compact, and made from
// the build's settings.
TEST(ProgramMarker, CarriesTheBuildSettings) {
  std::string_view marker = ProgramMarker();
  ASSERT_TRUE(marker.starts_with("QUOR-DESKTOP-BUILD-IDENTITY-V1:"));
  ASSERT_TRUE(marker.ends_with(":END"));
  base::Result<std::string> payload = base::Base64UrlDecode(marker.substr(31, marker.size() - 35));
  ASSERT_TRUE(payload.Ok());
  json doc = json::parse(*payload);
  EXPECT_EQ(doc.dump(), *payload);  // sorted keys, no white space
  EXPECT_EQ(doc["build_id"], GUARD_TEST_BUILD_ID);
  EXPECT_EQ(doc["sentry_dist"], GUARD_TEST_BUILD_ID);
  EXPECT_EQ(doc["app_version"], GUARD_TEST_VERSION);
  EXPECT_EQ(doc["sentry_release"], Release("quor-desktop", GUARD_TEST_VERSION));
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_TRUE(doc["target"].is_string());

  base::Result<Identity> parsed = ParseMarker(marker);
  if (std::string_view(GUARD_TEST_BUILD_ID) == "dev-unknown") {
    EXPECT_FALSE(parsed.Ok());
  }
  EXPECT_EQ(Snapshot(GUARD_TEST_VERSION),
            parsed.Ok() ? *parsed : SnapshotOf("", GUARD_TEST_VERSION));
}

}  // namespace
}  // namespace buildidentity
