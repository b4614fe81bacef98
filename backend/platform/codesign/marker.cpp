#include "platform/codesign/marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/ascii.h"
#include "base/base64url.h"
#include "base/json_writer.h"

namespace codesign {

namespace {

constexpr std::uint64_t kMaxFileSize = 1ull << 30;

base::Error Malformed(std::string_view why) {
  return base::Error::New("malformed signature marker: " + std::string(why));
}

bool IsAlphabet(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '_'; }

bool StartsMarker(std::string_view text, std::size_t at) {
  return text.substr(at, kMarkerStem.size()) == kMarkerStem &&
         at + kMarkerStem.size() < text.size() && text[at + kMarkerStem.size()] == ':';
}

}  // namespace

std::string SignatureJson(const Signature& sig) {
  std::string out = "{\"identifier\":";
  base::AppendJsonString(out, sig.identifier);
  out += ",\"team\":";
  base::AppendJsonString(out, sig.team);
  out += ",\"version\":";
  base::AppendJsonString(out, sig.version);
  out += '}';
  return out;
}

std::string EncodeMarker(const Signature& sig) {
  std::string out(kMarkerStem);
  out += ':';
  out += base::Base64UrlEncode(SignatureJson(sig));
  out += kMarkerEnd;
  return out;
}

base::Result<Signature> DecodeMarker(std::string_view text) {
  if (!StartsMarker(text, 0)) return Malformed("no marker");
  std::size_t begin = kMarkerStem.size() + 1;
  std::size_t end = begin;
  while (end < text.size() && end - begin <= kMaxMarkerPayload && IsAlphabet(text[end])) ++end;
  if (end == begin || end - begin > kMaxMarkerPayload) return Malformed("bad payload length");
  if (text.substr(end, kMarkerEnd.size()) != kMarkerEnd) return Malformed("no end");
  base::Result<std::string> json = base::Base64UrlDecode(text.substr(begin, end - begin));
  if (!json.Ok()) return Malformed("bad encoding");
  nlohmann::json doc = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 3) return Malformed("not a signature");
  Signature sig;
  for (auto [key, field] : {std::pair{"identifier", &sig.identifier}, std::pair{"team", &sig.team},
                            std::pair{"version", &sig.version}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return Malformed("not a signature");
    *field = it->get<std::string>();
  }
  // One accepted spelling: no reordering, white space, escapes or repeats.
  if (SignatureJson(sig) != *json) return Malformed("not in canonical form");
  if (sig.identifier.empty()) return Malformed("empty identifier");
  return sig;
}

base::Result<Signature> ScanFile(int fd, std::size_t chunk) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errno(errno, "stat", "executable");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
    return base::Error::New("executable too large to scan");
  chunk = std::clamp<std::size_t>(chunk, 1, kScanChunk);

  // Read in bounded pieces through one buffer, so what the scan holds in
  // memory does not grow with the file. The front of the buffer carries what
  // the last piece left undecided: a stem cut by its edge, or a marker whose
  // end may still be unread.
  std::vector<char> buf(kMaxMarkerSize + 1 + chunk);
  std::size_t filled = 0;
  off_t offset = 0;
  bool eof = false;
  int found = 0;
  base::Result<Signature> sig = base::Error::New("no signature marker");
  while (!eof) {
    ssize_t n = ::pread(fd, buf.data() + filled, buf.size() - filled, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "read", "executable");
    }
    if (n == 0) eof = true;
    offset += n;
    filled += static_cast<std::size_t>(n);

    const std::string_view text(buf.data(), filled);
    std::size_t keep = filled >= kMarkerStem.size() ? filled - (kMarkerStem.size() - 1) : 0;
    for (std::size_t p = text.find(kMarkerStem); p != std::string_view::npos;
         p = text.find(kMarkerStem, p + 1)) {
      if (!eof && p + kMaxMarkerSize + 1 > filled) {
        keep = std::min(keep, p);
        break;
      }
      if (!StartsMarker(text, p)) continue;
      if (++found > 1) return base::Error::New("more than one signature marker");
      sig = DecodeMarker(text.substr(p, kMaxMarkerSize + 1));
    }
    if (!eof) {
      std::memmove(buf.data(), buf.data() + keep, filled - keep);
      filled -= keep;
    }
  }
  return sig;
}

}  // namespace codesign
