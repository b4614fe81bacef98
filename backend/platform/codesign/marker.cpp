#include "platform/codesign/marker.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/base64url.h"
#include "base/json_writer.h"

namespace codesign {

namespace {

constexpr std::size_t kChunk = 1u << 20;
constexpr std::uint64_t kMaxFileSize = 1ull << 30;

base::Error Malformed(std::string_view why) {
  return base::Error::New("malformed signature marker: " + std::string(why));
}

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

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
  if (!json.ok()) return Malformed("bad encoding");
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

namespace {

// The whole file mapped: no copy, and a search that skips ahead. The files
// scanned are executables that something runs, which the kernel keeps from
// being written or truncated meanwhile.
std::optional<base::Result<Signature>> ScanMapped(int fd, std::size_t size) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  const std::string_view all(static_cast<const char*>(map), size);
  int found = 0;
  base::Result<Signature> sig = base::Error::New("no signature marker");
  for (std::size_t p = 0; p < all.size();) {
    const void* hit =
        ::memmem(all.data() + p, all.size() - p, kMarkerStem.data(), kMarkerStem.size());
    if (!hit) break;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - all.data());
    if (StartsMarker(all, p)) {
      if (++found > 1) {
        sig = base::Error::New("more than one signature marker");
        break;
      }
      sig = DecodeMarker(all.substr(p, kMaxMarkerSize + 1));
    }
    ++p;
  }
  ::munmap(map, size);
  return sig;
}

}  // namespace

base::Result<Signature> ScanFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errno(errno, "stat", "executable");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
    return base::Error::New("executable too large to scan");
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    if (auto sig = ScanMapped(fd, static_cast<std::size_t>(st.st_size))) return std::move(*sig);

  std::string buf;
  std::vector<char> chunk(kChunk);
  off_t offset = 0;
  bool eof = false;
  int found = 0;
  base::Result<Signature> sig = base::Error::New("no signature marker");
  while (!eof) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "read", "executable");
    }
    if (n == 0) eof = true;
    offset += n;
    buf.append(chunk.data(), static_cast<std::size_t>(n));

    // Keep a tail that may hold the start of a stem cut by the chunk edge,
    // and any marker whose end may still be unread.
    std::size_t keep = buf.size() >= kMarkerStem.size() ? buf.size() - (kMarkerStem.size() - 1) : 0;
    for (std::size_t p = buf.find(kMarkerStem); p != std::string::npos;
         p = buf.find(kMarkerStem, p + 1)) {
      if (!eof && p + kMaxMarkerSize + 1 > buf.size()) {
        keep = std::min(keep, p);
        break;
      }
      if (!StartsMarker(buf, p)) continue;
      if (++found > 1) return base::Error::New("more than one signature marker");
      sig = DecodeMarker(std::string_view(buf).substr(p, kMaxMarkerSize + 1));
    }
    if (!eof) buf.erase(0, keep);
  }
  return sig;
}

}  // namespace codesign
