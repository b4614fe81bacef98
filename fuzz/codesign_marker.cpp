// The signature marker at the start of a text. With a first byte of 0 the
// rest is taken as the JSON payload and wrapped into a marker, so the payload
// rules are reached too. Property: a decoded marker is the one form its
// signature encodes to.
#include "base/base64url.h"
#include "fuzz/check.h"
#include "platform/codesign/marker.h"

namespace {

std::string Wrapped(std::string_view payload) {
  return std::string(codesign::kMarkerStem) + ":" + base::Base64UrlEncode(payload) +
         std::string(codesign::kMarkerEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  std::string text = !in.empty() && in[0] == '\0' ? Wrapped(in.substr(1)) : std::string(in);
  base::Result<codesign::Signature> sig = codesign::DecodeMarker(text);
  if (sig.Ok()) {
    const std::string form = codesign::EncodeMarker(*sig);
    fuzz::Check(text.compare(0, form.size(), form) == 0,
                "a decoded marker is its signature's form");
  }
  return 0;
}
