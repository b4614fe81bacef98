// UTF-8 decoding and validity (no overlong forms, no surrogates, nothing
// above U+10FFFF). Header-only so that packages can use it without another
// library source.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The length of the valid UTF-8 sequence that starts at s[i], with its code
// point in *code; 0 (and *code untouched) when the sequence is invalid.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  char32_t c = b(i);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    c &= 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    c &= 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    c &= 0x07;
    min = 0x10000;
  } else
    return 0;
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return n;
}

inline bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t code;
    std::size_t n = DecodeUtf8(s, i, &code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace base
