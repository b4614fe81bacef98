#include "keepawake/types.h"

#include <set>

namespace keepawake {

namespace {

constexpr std::size_t kMaxSSIDBytes = 32;
constexpr std::size_t kMinAppBytes = 3;
constexpr std::size_t kMaxAppBytes = 200;

// The code point of the valid UTF-8 sequence that starts at s[i] and its
// length; length 0 for an invalid sequence.
std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t* out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n;
  char32_t min;
  if (c < 0x80) { *out = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; c &= 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; c &= 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; c &= 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return n;
}

bool IsTrimmed(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True when nothing but white space and U+FEFF remains. Trimming from both
// ends leaves nothing exactly when every character is trimmable; an invalid
// sequence is kept.
bool BlankAfterTrim(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = DecodeAt(s, i, &c);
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
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_';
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
