/*
 * Checks a lease's configuration and maps phases and reasons to and from their wire texts.
 * Config::Validate runs its checks in a fixed order and returns the code of the first that fails,
 * using the helpers in the unnamed namespace for the SSID and the app names. Each Text and
 * FromText pair searches the same constant table, by value one way and by text the other, so a
 * value written to JSON reads back as itself. Nothing here keeps mutable state.
 */
#include "keepawake/protocol/records.h"

#include <ostream>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace keepawake {

namespace {

constexpr std::size_t kMaxSSIDBytes = 32;
constexpr std::size_t kMinAppBytes = 3;
constexpr std::size_t kMaxAppBytes = 200;

// Covers U+2000 to U+200A through the default branch; U+200B is not in the set, so a name made
// only of it does not count as blank.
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
  // Empty text also ends here, which is how ValidSSID refuses an empty name without a length check
  // of its own.
  return true;
}

bool ValidSSID(std::string_view ssid) {
  if (ssid.size() > kMaxSSIDBytes || BlankAfterTrim(ssid)) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
  // non-ASCII name would be refused as holding control characters. 0x7F passes.
  for (char ch : ssid)
    if (static_cast<unsigned char>(ch) < 0x20) return false;
  return true;
}

bool ValidAppChar(char c) { return base::IsAsciiAlnum(c) || c == '.' || c == '-' || c == '_'; }

bool ValidApp(std::string_view app) {
  // The length test comes first because front() on an empty view is undefined.
  if (app.size() < kMinAppBytes || app.size() > kMaxAppBytes || app.front() == '-') return false;
  for (char c : app)
    if (!ValidAppChar(c)) return false;
  return true;
}

// The wire texts: the one place each phase and reason is spelt.
constexpr std::pair<Phase, std::string_view> kPhaseTexts[] = {
    {Phase::kNone, ""},
    {Phase::kOff, "off"},
    {Phase::kStarting, "starting"},
    {Phase::kRunning, "running"},
    {Phase::kEnding, "ending"},
    {Phase::kRecoveryNeeded, "recovery-needed"},
    {Phase::kError, "error"},
    {Phase::kUnsupported, "unsupported"},
    {Phase::kNeedsRegistration, "needs-registration"},
    {Phase::kNeedsApproval, "needs-approval"},
};

// Texts must stay distinct within a table: FindIn takes the first row that matches, so a repeated
// text would read back as the earlier value.
constexpr std::pair<Reason, std::string_view> kReasonTexts[] = {
    {Reason::kNone, ""},
    {Reason::kUserEnded, "user-ended"},
    {Reason::kClientExited, "client-exited"},
    {Reason::kBootChanged, "boot-changed"},
    {Reason::kDeadline, "deadline"},
    {Reason::kExternalChange, "external-change"},
    {Reason::kThermalCritical, "thermal-critical"},
    {Reason::kBatteryFloor, "battery-floor"},
    {Reason::kBatteryUnreadable, "battery-unreadable"},
    {Reason::kManualHandoff, "manual-handoff"},
    {Reason::kUserRecovery, "user-recovery"},
    {Reason::kHandoffCanceled, "handoff-canceled"},
    {Reason::kHelperRestarted, "helper-restarted"},
    {Reason::kStartUnverified, "start-unverified"},
    {Reason::kJournalFailed, "journal-failed"},
    {Reason::kJournalDurabilityUnverified, "journal-durability-unverified"},
    {Reason::kBootUnverified, "boot-unverified"},
    {Reason::kPowerUnverified, "power-unverified"},
    {Reason::kLowPowerUnverified, "low-power-unverified"},
    {Reason::kAppRecoveryNeeded, "app-recovery-needed"},
    {Reason::kManualRecoveryRequired, "manual-recovery-required"},
    {Reason::kRecoveryFailed, "recovery-failed"},
    {Reason::kAnotherOwner, "another-owner"},
    {Reason::kDaemonUnavailable, "daemon-unavailable"},
    {Reason::kDaemonStopped, "daemon-stopped"},
    {Reason::kInvalidRequest, "invalid-request"},
    {Reason::kShortOfResources, "short-of-resources"},
    {Reason::kSignedAppRequired, "signed-app-required"},
    {Reason::kMacos13Required, "macos-13-required"},
    {Reason::kHelperNotPackaged, "helper-not-packaged"},
    {Reason::kHelperRegistrationRequired, "helper-registration-required"},
    {Reason::kSystemApprovalRequired, "system-approval-required"},
    {Reason::kOperationInFlight, "operation-in-flight"},
    {Reason::kOperationUnverified, "operation-unverified"},
    {Reason::kHelperDisconnected, "helper-disconnected"},
};

template <class E, std::size_t N>
std::string_view TextIn(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return "";  // unreachable while every value has its row
}

template <class E, std::size_t N>
bool FindIn(const std::pair<E, std::string_view> (&table)[N], std::string_view text, E& out) {
  for (const auto& [v, t] : table) {
    if (t != text) continue;
    out = v;
    return true;
  }
  return false;
}

}  // namespace

std::string_view Text(Phase phase) { return TextIn(kPhaseTexts, phase); }
std::string_view Text(Reason reason) { return TextIn(kReasonTexts, reason); }
bool FromText(std::string_view text, Phase& out) { return FindIn(kPhaseTexts, text, out); }
bool FromText(std::string_view text, Reason& out) { return FindIn(kReasonTexts, text, out); }
std::ostream& operator<<(std::ostream& os, Phase phase) { return os << '"' << Text(phase) << '"'; }
std::ostream& operator<<(std::ostream& os, Reason reason) {
  return os << '"' << Text(reason) << '"';
}

// The order decides the code when several checks fail: Seconds 1 with floors 60 and 30 gives
// invalid-duration.
base::Error Config::Validate() const {
  if (Seconds < kMinLeaseSeconds || Seconds > kMaxLeaseSeconds)
    return CodeError(code::kInvalidDuration);
  // Allows EndFloor 1 to 98 and LowPowerFloor 2 to 99; 10 and 30 pass, while 50 and 50 fail
  // because the middle comparison is strict.
  if (!(1 <= EndFloor && EndFloor < LowPowerFloor && LowPowerFloor <= 99))
    return CodeError(code::kInvalidBatteryFloors);
  if (Hotspot && !ValidSSID(SSID)) return CodeError(code::kInvalidHotspot);
  const std::vector<std::string>& apps = AppList();
  if (apps.size() > kMaxApps) return CodeError(code::kTooManyApps);
  // The views borrow from the strings in Apps, which this const method leaves unchanged while the
  // set lives. Comparison is by exact bytes, so com.App and com.app are two different apps.
  std::set<std::string_view> seen;
  for (const std::string& app : apps)
    if (!ValidApp(app) || !seen.insert(app).second) return CodeError(code::kInvalidApp);
  return {};
}

const std::vector<std::string>& Config::AppList() const {
  // Static, so that the reference returned for absent Apps outlives the call; a reference to
  // present Apps is valid only until Apps is reset or destroyed.
  static const std::vector<std::string> kNone;
  return Apps ? *Apps : kNone;
}

base::Error CodeError(std::string_view code) { return base::Error::New(std::string(code)); }

}  // namespace keepawake
