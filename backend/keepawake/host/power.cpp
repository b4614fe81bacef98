/*
 * Two readers each pull one setting out of pmset's text, walking it line by line with a flag that
 * tells whether the current section is the wanted one. Lines and fields are views into the
 * caller's text, so they hold only while that text does. On a duplicate or malformed entry the
 * system-wide reader returns an error, while the battery reader answers nullopt.
 */
#include "keepawake/host/power.h"

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"

namespace keepawake::host {

namespace {

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && base::IsAsciiSpace(s[b])) ++b;
  while (e > b && base::IsAsciiSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsAsciiSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !base::IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Calls f with each trimmed line; stops when f returns false.
template <class F>
void EachLine(std::string_view text, F&& f) {
  while (true) {
    std::size_t nl = text.find('\n');
    if (!f(Trim(text.substr(0, nl)))) return;
    // The piece after the last newline is passed on too, so empty text or a final newline gives f
    // an empty line. Callbacks must test for that before they take the first field.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

base::Result<bool> ParseSleepDisabled(std::string_view output) {
  bool seen = false, inside = false, found = false, value = false;
  base::Error err;
  EachLine(output, [&](std::string_view line) {
    if (line == "Currently in use:") {
      inside = false;
      return true;
    }
    if (line == "System-wide power settings:") {
      if (seen) {
        err = base::Error::New("pmset output contains duplicate system-wide sections");
        return false;
      }
      seen = inside = true;
      return true;
    }
    if (line.empty() || !inside) return true;
    std::vector<std::string_view> fields = Fields(line);
    if (fields.front() != "SleepDisabled") return true;
    if (found) {
      err = base::Error::New("pmset output contains duplicate SleepDisabled values");
      return false;
    }
    if (fields.size() != 2) {
      err = base::Error::New("pmset SleepDisabled entry has " + std::to_string(fields.size()) +
                             " fields, want 2");
      return false;
    }
    if (fields[1] == "0" || fields[1] == "1") {
      value = fields[1] == "1";
    } else {
      err = base::Error::New("pmset SleepDisabled value " + base::Quote(fields[1]) + " is invalid");
      return false;
    }
    found = true;
    return true;
  });
  if (!err.Ok()) return err;
  // A section without a SleepDisabled line is no error: value keeps its initial false.
  if (!seen) return base::Error::New("pmset output is missing the system-wide settings section");
  return value;
}

std::optional<bool> BatteryLowPower(std::string_view output) {
  bool inside = false, ambiguous = false;
  std::optional<std::string_view> low, mode;
  EachLine(output, [&](std::string_view line) {
    if (line.empty()) return true;
    if (line.back() == ':') {
      inside = line == "Battery Power:";
      return true;
    }
    if (!inside) return true;
    std::vector<std::string_view> fields = Fields(line);
    // A wrong field count still fills the slot, with a value that is neither 0 nor 1, so the
    // answer becomes unknown.
    std::string_view value = fields.size() == 2 ? fields[1] : std::string_view{};
    std::optional<std::string_view>* slot = nullptr;
    if (fields.front() == "lowpowermode")
      slot = &low;
    else if (fields.front() == "powermode")
      slot = &mode;
    if (!slot) return true;
    if (*slot) {
      ambiguous = true;
      return false;
    }
    *slot = value;
    return true;
  });
  if (ambiguous) return std::nullopt;
  // lowpowermode wins even when its value is unusable: "lowpowermode 2" beside "powermode 1" gives
  // nullopt, not true.
  std::optional<std::string_view> chosen = low ? low : mode;
  if (chosen == "0") return false;
  if (chosen == "1") return true;
  return std::nullopt;
}

}  // namespace keepawake::host
