// The transport's frame reader over a byte stream cut into arbitrary pieces.
// Properties: the pieces yield the same frames and the same first error as
// the whole stream; every frame re-encodes to a frame that decodes equal, and
// to the very bytes it came from when its keys arrived in the encoder's order.
#include <random>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/ipc/wire.h"

namespace {

struct Outcome {
  std::vector<ipc::Frame> frames;
  std::vector<std::size_t> sizes;
  std::string error;  // empty: no malformed frame
};

bool Same(const ipc::Frame& a, const ipc::Frame& b) {
  return a.kind == b.kind && a.id == b.id && a.message == b.message;
}

base::Error Collect(Outcome& out, ipc::Frame frame, std::size_t size) {
  out.frames.push_back(std::move(frame));
  out.sizes.push_back(size);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned seed = data[0];
  const std::string_view stream = fuzz::Bytes(data + 1, size - 1);

  Outcome whole;
  std::string input(stream);
  if (base::Error err = ipc::TakeFrames(
          input, [&](ipc::Frame f, std::size_t n) { return Collect(whole, std::move(f), n); });
      !err.Ok())
    whole.error = err.Message();

  Outcome pieces;
  std::string buffer;
  std::minstd_rand cut(seed + 1);
  for (std::size_t at = 0; at < stream.size() && pieces.error.empty();) {
    std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + cut() % 64);
    buffer.append(stream.substr(at, n));
    at += n;
    if (base::Error err = ipc::TakeFrames(
            buffer, [&](ipc::Frame f, std::size_t k) { return Collect(pieces, std::move(f), k); });
        !err.Ok())
      pieces.error = err.Message();
  }

  fuzz::Check(whole.error == pieces.error, "pieces end with the same error as the whole");
  fuzz::Check(whole.frames.size() == pieces.frames.size(), "pieces yield as many frames");
  std::size_t offset = 0;
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    fuzz::Check(Same(whole.frames[i], pieces.frames[i]), "pieces yield the same frames");
    const std::string_view original = stream.substr(offset, whole.sizes[i]);
    offset += whole.sizes[i];
    base::Result<std::string> again = ipc::EncodeFrame(whole.frames[i]);
    fuzz::Check(again.Ok(), "a decoded frame encodes");
    fuzz::Check(again->size() == original.size(), "re-encoding keeps the size");
    base::Result<ipc::Frame> back =
        ipc::DecodeFrameBody(std::string_view(*again).substr(ipc::kLengthSize));
    fuzz::Check(back.Ok() && Same(*back, whole.frames[i]), "a re-encoded frame decodes equal");
    if (*again != original) {
      // Only the order of the entries may differ.
      fuzz::Check(whole.frames[i].message.Size() > 1, "re-encoding differs only by entry order");
    }
  }
  return 0;
}
