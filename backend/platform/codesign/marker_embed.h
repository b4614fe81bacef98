// Builds a program's signature marker at compile time (used by the source
// that guard_sign() generates). Must produce what EncodeMarker produces for
// the plain texts that guard_sign() accepts.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/codesign/marker.h"

namespace codesign::embed {

template <std::size_t N>
struct Marker {
  char bytes[N];
};

struct Buffer {
  char data[2 * kMaxMarkerSize] = {};
  std::size_t size = 0;
  constexpr void Put(char c) { data[size++] = c; }
  constexpr void Put(std::string_view s) {
    for (char c : s) Put(c);
  }
  constexpr void PutJsonString(std::string_view s) {
    Put('"');
    for (char c : s) {
      if (c == '"' || c == '\\') Put('\\');
      Put(c);
    }
    Put('"');
  }
};

constexpr Buffer Build(std::string_view id, std::string_view team, std::string_view version) {
  Buffer json;
  json.Put("{\"identifier\":");
  json.PutJsonString(id);
  json.Put(",\"team\":");
  json.PutJsonString(team);
  json.Put(",\"version\":");
  json.PutJsonString(version);
  json.Put('}');

  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Buffer out;
  out.Put(kMarkerStem);
  out.Put(':');
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < json.size; ++i) {
    acc = (acc << 8) | static_cast<unsigned char>(json.data[i]);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.Put(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.Put(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  out.Put(kMarkerEnd);
  return out;
}

constexpr std::size_t Size(std::string_view id, std::string_view team, std::string_view version) {
  return Build(id, team, version).size;
}

template <std::size_t N>
constexpr Marker<N> Make(std::string_view id, std::string_view team, std::string_view version) {
  Buffer b = Build(id, team, version);
  Marker<N> m{};
  for (std::size_t i = 0; i < N; ++i) m.bytes[i] = b.data[i];
  return m;
}

}  // namespace codesign::embed
