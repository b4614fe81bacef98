#include "keepawake/engine/types.h"

#include <set>

#include "base/utf8.h"

namespace keepawake {

namespace {

constexpr std::size_t kMaxSSIDBytes = 32;
constexpr std::size_t kMinAppBytes = 3;
constexpr std::size_t kMaxAppBytes = 200;

bool IsTrimmed(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// True when nothing but white space and U+FEFF remains. Trimming from both
// ends leaves nothing exactly when every character is trimmable; an invalid
// sequence is kept.
bool BlankAfterTrim(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = base::DecodeUtf8(s, i, &c);
    if (n == 0 || !IsTrimmed(c)) return false;
    i += n;
  }
  return true;
}

bool ValidSSID(std::string_view ssid) {
  if (ssid.size() > kMaxSSIDBytes || BlankAfterTrim(ssid)) return false;
  for (char ch : ssid)
    if (static_cast<unsigned char>(ch) < 0x20) return false;
  return true;
}

bool ValidAppChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool ValidApp(std::string_view app) {
  if (app.size() < kMinAppBytes || app.size() > kMaxAppBytes || app.front() == '-') return false;
  for (char c : app)
    if (!ValidAppChar(c)) return false;
  return true;
}

}  // namespace

base::Error Config::Validate() const {
  if (Seconds < kMinLeaseSeconds || Seconds > kMaxLeaseSeconds)
    return CodeError(code::kInvalidDuration);
  if (!(1 <= EndFloor && EndFloor < LowPowerFloor && LowPowerFloor <= 99))
    return CodeError(code::kInvalidBatteryFloors);
  if (Hotspot && !ValidSSID(SSID)) return CodeError(code::kInvalidHotspot);
  const std::vector<std::string>& apps = AppList();
  if (apps.size() > kMaxApps) return CodeError(code::kTooManyApps);
  std::set<std::string_view> seen;
  for (const std::string& app : apps)
    if (!ValidApp(app) || !seen.insert(app).second) return CodeError(code::kInvalidApp);
  return {};
}

const std::vector<std::string>& Config::AppList() const {
  static const std::vector<std::string> kNone;
  return Apps ? *Apps : kNone;
}

base::Error CodeError(std::string_view code) { return base::Error::New(std::string(code)); }

const base::Error& errLidStateChanged() {
  static const base::Error err = CodeError(code::kLidStateChanged);
  return err;
}

}  // namespace keepawake
