#include "platform/ipc/wire.h"

#include <limits>

#include "base/utf8.h"
#include "platform/ipc/errors.h"

namespace ipc {

namespace {

void PutBig(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads big-endian numbers and byte runs, failing past the end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Big(int bytes, std::uint64_t* v) {
    if (s_.size() - pos_ < static_cast<std::size_t>(bytes)) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v = (*v << 8) | static_cast<unsigned char>(s_[pos_++]);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view* out) {
    if (s_.size() - pos_ < n) return false;
    *out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

base::Error Invalid(std::string_view detail) { return Tagged(ErrInvalidFrame(), detail); }

bool KindIsValid(std::uint64_t kind) { return kind >= 1 && kind <= 3; }

}  // namespace

base::Result<std::string> EncodeFrame(const Frame& frame) {
  return EncodeFrame(frame.kind, frame.id, frame.message);
}

base::Result<std::string> EncodeFrame(FrameKind kind, std::uint64_t id, const Message& message) {
  const Message::Entries& entries = message.Pairs();
  if (entries.size() > std::numeric_limits<std::uint16_t>::max())
    return Invalid("too many entries");
  bool id_ok = kind == FrameKind::kMessage ? id == 0 : id != 0;
  if (!KindIsValid(static_cast<std::uint64_t>(kind)) || !id_ok) return Invalid("bad kind or id");
  std::size_t length = kMinFrameLength;
  for (const auto& [key, value] : entries) {
    if (key.size() > std::numeric_limits<std::uint16_t>::max()) return Invalid("key too long");
    if (!base::IsValidUtf8(key)) return Invalid("key is not UTF-8");
    length += 2 + key.size() + 4 + value.size();
    if (length > kMaxFrameLength) return Invalid("message too large");
  }
  std::string out;
  out.reserve(kLengthSize + length);
  PutBig(out, length, 4);
  out.push_back(static_cast<char>(kind));
  PutBig(out, id, 8);
  PutBig(out, entries.size(), 2);
  for (const auto& [key, value] : entries) {
    PutBig(out, key.size(), 2);
    out += key;
    PutBig(out, value.size(), 4);
    out += value;
  }
  return out;
}

base::Result<std::size_t> DecodeFrameLength(std::string_view bytes) {
  std::uint64_t length = 0;
  if (!Reader(bytes).Big(4, &length)) return Invalid("truncated length");
  if (length > kMaxFrameLength)
    return Invalid("length " + std::to_string(length) + " over the limit");
  if (length < kMinFrameLength) return Invalid("length " + std::to_string(length) + " too short");
  return static_cast<std::size_t>(length);
}

base::Result<Frame> DecodeFrameBody(std::string_view body) {
  Reader r(body);
  std::uint64_t kind = 0, id = 0, count = 0;
  if (!r.Big(1, &kind) || !r.Big(8, &id) || !r.Big(2, &count)) return Invalid("truncated header");
  if (!KindIsValid(kind)) return Invalid("unknown kind " + std::to_string(kind));
  Frame frame;
  frame.kind = static_cast<FrameKind>(kind);
  frame.id = id;
  if (frame.kind == FrameKind::kMessage ? id != 0 : id == 0)
    return Invalid("id " + std::to_string(id) + " not allowed for kind " + std::to_string(kind));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t key_len = 0, value_len = 0;
    std::string_view key, value;
    if (!r.Big(2, &key_len) || !r.Bytes(key_len, &key) || !r.Big(4, &value_len) ||
        !r.Bytes(value_len, &value))
      return Invalid("truncated entry");
    if (!base::IsValidUtf8(key)) return Invalid("key is not UTF-8");
    if (frame.message.Find(key)) return Invalid("repeated key");
    frame.message.Set(std::string(key), std::string(value));
  }
  if (!r.AtEnd()) return Invalid("bytes after the last entry");
  return frame;
}

base::Error TakeFrames(std::string& input,
                       const std::function<base::Error(Frame, std::size_t)>& take) {
  std::string_view in(input);
  std::size_t used = 0;
  while (in.size() - used >= kLengthSize) {
    auto length = DecodeFrameLength(in.substr(used));
    if (!length.Ok()) return length.Error();
    if (in.size() - used - kLengthSize < *length) break;
    auto frame = DecodeFrameBody(in.substr(used + kLengthSize, *length));
    if (!frame.Ok()) return frame.Error();
    used += kLengthSize + *length;
    if (base::Error err = take(std::move(*frame), kLengthSize + *length); !err.Ok()) return err;
  }
  input.erase(0, used);
  return {};
}

const std::string& TurnAwayFrame() {
  static const std::string kFrame = [] {
    Message message;
    message.Set(std::string(kTurnAwayKey), std::string(kShortOfResources));
    return *EncodeFrame(FrameKind::kMessage, 0, message);
  }();
  return kFrame;
}

bool IsTurnAway(const Message& message, std::string* reason) {
  const std::string* value = message.Find(kTurnAwayKey);
  if (!value || message.Size() != 1) return false;
  *reason = *value;
  return true;
}

}  // namespace ipc
