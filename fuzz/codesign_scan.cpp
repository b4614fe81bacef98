// The scan of a whole executable's bytes for its one signature marker.
// Property: a file whose scan succeeds holds its signature's marker once.
#include <sys/mman.h>
#include <unistd.h>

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
  std::string_view text = fuzz::Bytes(data, size);
  // The scan reads an open file; an in-memory one keeps the disk out of it.
  base::UniqueFd fd(::memfd_create("executable", MFD_CLOEXEC));
  fuzz::Check(fd.valid(), "memfd");
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    fuzz::Check(n > 0, "memfd write");
    off += static_cast<std::size_t>(n);
  }
  base::Result<codesign::Signature> scanned = codesign::ScanFile(fd.get());
  if (scanned.ok())
    fuzz::Check(Count(text, codesign::EncodeMarker(*scanned)) == 1,
                "a scanned file holds its marker once");
  return 0;
}
