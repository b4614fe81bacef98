#include "buildidentity/identity.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/base64url.h"
#include "base/json_writer.h"
#include "buildidentity/json_fields.h"
#include "buildidentity/marker.h"

namespace buildidentity {

namespace {

using json = nlohmann::json;

constexpr std::string_view kDesktopProduct = "quor-desktop";
constexpr std::string_view kDesktopRepo = "Korvan/quor-desktop";
constexpr std::string_view kDevBuildID = "dev-unknown";

bool isDesktopTarget(std::string_view target) {
  return target == "aarch64-apple-darwin" || target == "x86_64-apple-darwin" ||
         target == "x86_64-pc-windows-msvc";
}

bool isTrustedProducer(std::string_view product, std::string_view repo) {
  return (product == kDesktopProduct && repo == kDesktopRepo) ||
         (product == "quor-cli" && repo == "Korvan/quor");
}

// Forty lower-case hexadecimal digits.
bool MatchesCommit(std::string_view v) { return v.size() == 40 && base::AllLowerHex(v); }
bool MatchesAppVersion(std::string_view v) {
  return !v.empty() && v.size() <= 160 && base::AsciiAlnumOr(v, "._+-");
}
// Build identifiers and source references share one pattern.
bool MatchesName(std::string_view v) {
  return !v.empty() && v.size() <= 160 && base::AsciiAlnumOr(v, "._-");
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

base::Error FieldType(const std::string& key, std::string_view want) {
  return base::Error::New("field \"" + key + "\" must be " + std::string(want));
}

// The text field of `key`, or null for the keys that are not text.
std::string* TextField(Identity& id, std::string_view key) {
  if (key == "product") return &id.Product;
  if (key == "app_version") return &id.AppVersion;
  if (key == "build_id") return &id.BuildID;
  if (key == "source_repo") return &id.SourceRepo;
  if (key == "source_ref") return &id.SourceRef;
  if (key == "source_commit_sha") return &id.SourceCommitSHA;
  if (key == "target") return &id.Target;
  if (key == "sentry_release") return &id.SentryRelease;
  if (key == "sentry_dist") return &id.SentryDist;
  return nullptr;
}

bool* BoolField(Identity& id, std::string_view key) {
  if (key == "source_dirty") return &id.SourceDirty;
  if (key == "remote_reporting_ready") return &id.RemoteReportingReady;
  return nullptr;
}

// Decodes the object's members into `id`; unknown keys are refused, a null
// leaves its field empty.
base::Error DecodeIdentity(const json& doc, Identity& id) {
  if (!doc.is_object()) return base::Error::New("identity must be a JSON object");
  for (const auto& [key, value] : doc.items()) {
    std::string* text = TextField(id, key);
    bool* flag = BoolField(id, key);
    bool schema = key == "schema_version";
    if (!text && !flag && !schema) return base::Error::New("unknown field \"" + key + "\"");
    if (value.is_null()) continue;
    if (schema) {
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<json::number_unsigned_t>() > INT64_MAX))
        return FieldType(key, "an integer");
      id.SchemaVersion = value.get<std::int64_t>();
    } else if (flag) {
      if (!value.is_boolean()) return FieldType(key, "a boolean");
      *flag = value.get<bool>();
    } else {
      if (!value.is_string()) return FieldType(key, "a string");
      *text = value.get<std::string>();
    }
  }
  return {};
}

Identity Fallback(std::string_view version) {
  Identity id;
  id.SchemaVersion = 1;
  id.Product = kDesktopProduct;
  id.AppVersion = version;
  id.BuildID = kDevBuildID;
  id.SourceRepo = kDesktopRepo;
  id.SourceRef = "dev";
  id.SourceDirty = true;
  id.Target = RuntimeTarget();
  id.SentryRelease = Release(kDesktopProduct, version);
  id.RemoteReportingReady = false;
  return id;
}

}  // namespace

base::Result<Identity> ParseMarker(std::string_view marker) {
  if (marker.size() <= 30 || !marker.starts_with(kMarkerPrefix) || !marker.ends_with(kMarkerSuffix))
    return base::Error::New("build identity marker framing is invalid");
  std::string_view payload = marker.substr(kMarkerPrefix.size());
  if (payload.size() >= kMarkerSuffix.size() && payload.ends_with(kMarkerSuffix))
    payload.remove_suffix(kMarkerSuffix.size());
  if (payload.empty()) return base::Error::New("build identity marker is empty");

  base::Result<std::string> decoded = base::Base64UrlDecode(payload);
  if (!decoded.Ok())
    return base::Wrap("build identity marker payload is invalid: ", decoded.Error());
  if (base::Error err = rejectDuplicateJSONFields(*decoded); !err.Ok())
    return base::Wrap("build identity marker JSON is invalid: ", err);

  Identity id;
  base::Error err;
  try {
    err = DecodeIdentity(json::parse(*decoded), id);
  } catch (const json::exception& ex) {
    err = base::Error::New(ex.what());
  }
  if (!err.Ok()) return base::Wrap("build identity marker JSON is invalid: ", err);

  if (id.Product != kDesktopProduct || id.SourceRepo != kDesktopRepo)
    return base::Error::New("build identity marker is not a desktop build");
  if (!IsKnown(id)) return base::Error::New("build identity marker is incomplete");
  if (id.SentryRelease != Release(id.Product, id.AppVersion))
    return base::Error::New("build identity marker release is inconsistent");
  if (id.SentryDist != id.BuildID)
    return base::Error::New("build identity marker dist is inconsistent");
  if (id.SourceDirty && id.RemoteReportingReady)
    return base::Error::New("dirty build identity cannot claim remote reporting readiness");
  return id;
}

bool IsKnown(const Identity& id) {
  return id.SchemaVersion == 1 && isTrustedProducer(id.Product, id.SourceRepo) &&
         MatchesAppVersion(id.AppVersion) && !id.BuildID.empty() && id.BuildID != kDevBuildID &&
         MatchesName(id.BuildID) && MatchesCommit(id.SourceCommitSHA) && !id.SourceRepo.empty() &&
         MatchesName(id.SourceRef) && isDesktopTarget(id.Target);
}

std::string Release(std::string_view product, std::string_view version) {
  std::string out(Trim(product));
  out += '@';
  out += Trim(version);
  return out;
}

std::string RuntimeTarget() {
#if defined(__APPLE__)
  constexpr std::string_view kOs = "darwin";
#elif defined(_WIN32)
  constexpr std::string_view kOs = "windows";
#elif defined(__linux__)
  constexpr std::string_view kOs = "linux";
#else
  constexpr std::string_view kOs = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
  constexpr std::string_view kArch = "386";
#else
  constexpr std::string_view kArch = "unknown";
#endif
  std::string platform = std::string(kOs) + "/" + std::string(kArch);
  if (platform == "darwin/amd64" || platform == "macos/x86_64") return "x86_64-apple-darwin";
  if (platform == "darwin/arm64" || platform == "macos/aarch64") return "aarch64-apple-darwin";
  if (platform == "windows/amd64" || platform == "windows/x86_64") return "x86_64-pc-windows-msvc";
  return platform;
}

Identity SnapshotOf(std::string_view marker, std::string_view version) {
  std::string_view trimmed = Trim(version);
  base::Result<Identity> parsed = ParseMarker(marker);
  if (parsed.Ok() && parsed->AppVersion == trimmed) return *parsed;
  return Fallback(trimmed);
}

Identity Snapshot(std::string_view version) { return SnapshotOf(ProgramMarker(), version); }

std::string ToJSON(const Identity& id) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("schema_version").Int(id.SchemaVersion);
  w.Key("product").String(id.Product);
  w.Key("app_version").String(id.AppVersion);
  w.Key("build_id").String(id.BuildID);
  w.Key("source_repo").String(id.SourceRepo);
  w.Key("source_ref").String(id.SourceRef);
  if (!id.SourceCommitSHA.empty()) w.Key("source_commit_sha").String(id.SourceCommitSHA);
  w.Key("source_dirty").Bool(id.SourceDirty);
  if (!id.Target.empty()) w.Key("target").String(id.Target);
  w.Key("sentry_release").String(id.SentryRelease);
  if (!id.SentryDist.empty()) w.Key("sentry_dist").String(id.SentryDist);
  w.Key("remote_reporting_ready").Bool(id.RemoteReportingReady);
  w.EndObject();
  return w.Take();
}

}  // namespace buildidentity
