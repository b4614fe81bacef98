// The frames of the local transport (docs/ipc-wire-format.md). All numbers
// are big-endian.
//   u32 length of the rest (at most kMaxFrameLength)
//   u8 kind, u64 id, u16 entry count,
//   per entry: u16 key length, key (UTF-8), u32 value length, value
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/ipc/message.h"

namespace ipc {

inline constexpr std::size_t kLengthSize = 4;
inline constexpr std::size_t kMaxFrameLength = 2097152;
// kind + id + entry count: the shortest body.
inline constexpr std::size_t kMinFrameLength = 1 + 8 + 2;

enum class FrameKind : std::uint8_t {
  kMessage = 1,  // id 0
  kRequest = 2,  // expects a reply; id unique and non-zero on its connection
  kReply = 3,    // id of the request answered
};

struct Frame {
  FrameKind kind = FrameKind::kMessage;
  std::uint64_t id = 0;
  Message message;
};

// The whole frame, length field included. Fails (as an invalid frame) when
// the frame would break the format's limits.
base::Result<std::string> EncodeFrame(const Frame& frame);
// The same for a message that is not in a Frame (spares copying it into one).
base::Result<std::string> EncodeFrame(FrameKind kind, std::uint64_t id, const Message& message);
// The length field at the start of `bytes` (at least kLengthSize of them);
// fails when it is out of bounds.
base::Result<std::size_t> DecodeFrameLength(std::string_view bytes);
// A frame from its body (everything after the length field).
base::Result<Frame> DecodeFrameBody(std::string_view body);

// The message with which a service turns a connection away for lack of
// resources, before it closes it: one entry, this key, the reason as text.
inline constexpr std::string_view kTurnAwayKey = "unavailable";
inline constexpr std::string_view kShortOfResources = "short-of-resources";
// Its frame, encoded once.
const std::string& TurnAwayFrame();
// `message` is a turn-away; its reason in `reason`.
bool IsTurnAway(const Message& message, std::string* reason);

// Takes the complete frames off the front of `input`, in order, handing each
// to `take` with its size on the wire; the start of an unfinished frame stays.
// A length is judged as soon as it is in, before its body arrives. Returns
// the first malformed frame's error, or the first error of `take`; `input` is
// then left as it was.
base::Error TakeFrames(std::string& input,
                       const std::function<base::Error(Frame, std::size_t)>& take);

}  // namespace ipc
