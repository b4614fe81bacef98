// ASCII letter case, white space and the characters of names: protocol keys,
// identifiers and tool names compare without regard to ASCII case; other
// bytes compare as they are. Text that programs print is split at ASCII white
// space only. Names and versions are checked byte by byte against ASCII
// classes, never the locale's.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Space, tab, newline, vertical tab, form feed, carriage return.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether every byte of `s` is an ASCII letter or digit or one of `also`.
inline bool AsciiAlnumOr(std::string_view s, std::string_view also) {
  for (char c : s)
    if (!IsAsciiAlnum(c) && also.find(c) == std::string_view::npos) return false;
  return true;
}

// Whether every byte of `s` is a lower-case hexadecimal digit.
inline bool AllLowerHex(std::string_view s) {
  for (char c : s)
    if (!IsAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace base
