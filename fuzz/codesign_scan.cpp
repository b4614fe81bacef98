// The scan of a whole executable's bytes for its one signature marker. The
// first byte picks the size of the scan's reads, so its piece edges are
// reached with small files. Properties: a file whose scan succeeds holds its
// signature's marker once, and the answer does not depend on the read size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "base/fd.h"
#include "fuzz/check.h"
#include "platform/codesign/marker.h"

namespace {

std::size_t Count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0];
  std::string_view text = fuzz::Bytes(data + 1, size - 1);
  // The scan reads an open file; an in-memory one keeps the disk out of it.
  base::UniqueFd fd(::memfd_create("executable", MFD_CLOEXEC));
  fuzz::Check(fd.Valid(), "memfd");
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd.Get(), text.data() + off, text.size() - off);
    fuzz::Check(n > 0, "memfd write");
    off += static_cast<std::size_t>(n);
  }
  base::Result<codesign::Signature> scanned = codesign::ScanFile(fd.Get(), chunk);
  base::Result<codesign::Signature> whole = codesign::ScanFile(fd.Get());
  if (scanned.Ok()) {
    fuzz::Check(whole.Ok() && *scanned == *whole, "the read size does not change the answer");
    fuzz::Check(Count(text, codesign::EncodeMarker(*scanned)) == 1,
                "a scanned file holds its marker once");
  } else {
    fuzz::Check(!whole.Ok() && scanned.Error().Message() == whole.Error().Message(),
                "the read size does not change the refusal");
  }
  return 0;
}
