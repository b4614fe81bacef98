// The lease journal's record from bytes, as Load judges it once the file is
// trusted. Properties: a record that loads saves to bytes that load to the
// same lease, and saving those again gives the same bytes.
#include "fuzz/check.h"
#include "keepawake/host/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Result<std::optional<keepawake::engine::Lease>> lease =
      keepawake::host::DecodeJournal(fuzz::Bytes(data, size));
  if (!lease.Ok()) return 0;
  base::Result<std::string> saved = keepawake::host::EncodeJournal(*lease);
  fuzz::Check(saved.Ok(), "a loaded lease saves");
  base::Result<std::optional<keepawake::engine::Lease>> again =
      keepawake::host::DecodeJournal(*saved);
  fuzz::Check(again.Ok(), "saved bytes load");
  fuzz::Check(*again == *lease, "saved bytes load to the same lease");
  base::Result<std::string> twice = keepawake::host::EncodeJournal(*again);
  fuzz::Check(twice.Ok() && *twice == *saved, "saving is stable");
  return 0;
}
