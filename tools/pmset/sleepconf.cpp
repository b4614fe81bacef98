/*
 * Turns the text of one configuration file into optional switch values and lays the results of
 * several files over each other. ParseFile joins continued lines into logical ones and hands each
 * to ParseLine, which tracks the current section and stores a value only inside [Sleep]. Unset
 * stays distinct from "no" throughout, so Apply can let a later file replace just what it assigns.
 * A malformed section header ends the reading; unknown keys and bad values are passed over.
 */
#include "sleepconf.h"

#include <string>

namespace pmset::sleepconf {

namespace {

constexpr std::string_view kWhitespace = " \t\n\r";
constexpr std::string_view kBom = "\xef\xbb\xbf";

std::string_view Strip(std::string_view s) {
  std::size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

bool IsComment(std::string_view line) {
  line = Strip(line);
  return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// Ends in an unescaped backslash: the line goes on in the next one.
bool Continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<bool>* Slot(Settings& s, std::string_view key) {
  if (key == "AllowSuspend") return &s.allow_suspend;
  if (key == "AllowHibernation") return &s.allow_hibernation;
  if (key == "AllowSuspendThenHibernate") return &s.allow_suspend_then_hibernate;
  if (key == "AllowHybridSleep") return &s.allow_hybrid_sleep;
  return nullptr;
}

enum class Section { kNone, kSleep, kOther };

// One logical line; false when systemd would stop reading.
bool ParseLine(std::string_view line, Section& section, Settings& s) {
  line = Strip(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return true;
  if (line.front() == '[') {
    if (line.size() < 2 || line.back() != ']') return false;
    section = line.substr(1, line.size() - 2) == "Sleep" ? Section::kSleep : Section::kOther;
    return true;
  }
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || section != Section::kSleep) return true;
  std::optional<bool>* slot = Slot(s, Strip(line.substr(0, eq)));
  if (slot == nullptr) return true;
  // A value that isn't a boolean leaves the slot alone: after no, the value maybe keeps no.
  if (std::optional<bool> value = ParseBoolean(Strip(line.substr(eq + 1)))) *slot = value;
  return true;
}

}  // namespace

std::optional<bool> ParseBoolean(std::string_view v) {
  for (std::string_view yes : {"1", "yes", "y", "true", "t", "on"})
    if (EqualFold(v, yes)) return true;
  for (std::string_view no : {"0", "no", "n", "false", "f", "off"})
    if (EqualFold(v, no)) return false;
  return std::nullopt;
}

FileResult ParseFile(std::string_view text) {
  FileResult result;
  // Left in place, the mark would hide the "[" of a header on the first line.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  Section section = Section::kNone;
  std::string continued;
  bool continuing = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF ends a line too
    // A comment is skipped even inside a continuation.
    if (IsComment(line)) continue;
    std::string_view whole = line;
    if (continuing) {
      continued.append(line);
      whole = continued;
    }
    if (Continues(whole)) {
      if (!continuing) continued.assign(line);
      continued.back() = ' ';
      continuing = true;
      continue;
    }
    bool ok = ParseLine(whole, section, result.settings);
    // Cleared only after ParseLine, since whole may be a view of this string.
    continued.clear();
    continuing = false;
    if (!ok) {
      result.stopped = true;
      return result;
    }
  }
  // A continuation at the end of the file is still a line.
  if (continuing && !ParseLine(continued, section, result.settings)) result.stopped = true;
  return result;
}

void Apply(Settings& into, const Settings& later) {
  for (auto [to, from] :
       {std::pair{&into.allow_suspend, &later.allow_suspend},
        std::pair{&into.allow_hibernation, &later.allow_hibernation},
        std::pair{&into.allow_suspend_then_hibernate, &later.allow_suspend_then_hibernate},
        std::pair{&into.allow_hybrid_sleep, &later.allow_hybrid_sleep}}) {
    // An unset switch in the later file leaves the earlier value standing.
    if (from->has_value()) *to = *from;
  }
}

}  // namespace pmset::sleepconf
