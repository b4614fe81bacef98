#include "base/base64url.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> MakeIndex() {
  std::array<std::int8_t, 256> index{};
  for (auto& v : index) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return index;
}
constexpr auto kIndex = MakeIndex();

Error IllegalAt(std::size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t g = (static_cast<unsigned char>(data[i]) << 16) |
                      (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(g >> s) & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t g = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) g |= static_cast<unsigned char>(data[i + 1]) << 8;
    for (std::size_t k = 0; k <= rest; ++k) out += kAlphabet[(g >> (18 - 6 * k)) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = kIndex[static_cast<unsigned char>(text[i])];
    if (v < 0) return IllegalAt(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  // A lone final character carries fewer than 8 bits; leftover bits must be 0.
  if (text.size() % 4 == 1) return IllegalAt(text.size() - 1);
  if (acc != 0) return IllegalAt(text.size() - 1);
  return out;
}

}  // namespace base
