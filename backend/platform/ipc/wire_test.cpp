#include <gtest/gtest.h>

#include <string>

#include "platform/ipc/errors.h"
#include "platform/ipc/wire.h"

namespace ipc {
namespace {

std::string Hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Wire, EncodesTheDocumentedExample) {
  Frame f{FrameKind::kRequest, 1, {}};
  f.message.Set("request", "{}");
  auto bytes = EncodeFrame(f);
  ASSERT_TRUE(bytes.Ok()) << bytes.Error().Message();
  // clang-format off
  EXPECT_EQ(*bytes, Hex("0000001a" "02" "0000000000000001" "0001" "0007" "72657175657374"
                        "00000002" "7b7d"));
  // clang-format on
}

TEST(Wire, TheTurnAwayIsTheDocumentedFrameAndOnlyThatMessageReadsAsOne) {
  // clang-format off
  EXPECT_EQ(TurnAwayFrame(), Hex("0000002e" "01" "0000000000000000" "0001"
                                 "000b" "756e617661696c61626c65"
                                 "00000012" "73686f72742d6f662d7265736f7572636573"));
  // clang-format on
  std::string reason;
  Message m;
  m.Set("unavailable", "short-of-resources");
  EXPECT_TRUE(IsTurnAway(m, &reason));
  EXPECT_EQ(reason, "short-of-resources");
  m.Set("status", "{}");  // a message that carries more is something else
  EXPECT_FALSE(IsTurnAway(m, &reason));
  EXPECT_FALSE(IsTurnAway(Message{}, &reason));
}

TEST(Wire, RoundTripsBinaryValuesAndUtf8Keys) {
  Frame f{FrameKind::kReply, 9, {}};
  f.message.Set("status", std::string("{\"a\":1}\0\xff", 9));
  f.message.Set("κλειδί", "");
  f.message.Set("", "empty key");
  auto bytes = EncodeFrame(f);
  ASSERT_TRUE(bytes.Ok());
  auto length = DecodeFrameLength(*bytes);
  ASSERT_TRUE(length.Ok());
  EXPECT_EQ(*length, bytes->size() - kLengthSize);
  auto back = DecodeFrameBody(std::string_view(*bytes).substr(kLengthSize));
  ASSERT_TRUE(back.Ok()) << back.Error().Message();
  EXPECT_EQ(back->kind, FrameKind::kReply);
  EXPECT_EQ(back->id, 9u);
  EXPECT_EQ(back->message, f.message);
}

TEST(Wire, LengthLimits) {
  EXPECT_TRUE(DecodeFrameLength(Hex("00200000")).Ok());  // exactly 2 097 152
  for (const char* bad : {"00200001", "ffffffff", "0000000a", "00000000"}) {
    auto r = DecodeFrameLength(Hex(bad));
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_TRUE(r.Error().Is(ErrInvalidFrame())) << bad;
  }
}

TEST(Wire, RefusesMalformedBodies) {
  struct Case {
    const char* name;
    const char* hex;  // the body, after the length field
  };
  // Each field of a frame on its own, as the wire lays them out.
  // clang-format off
  const Case cases[] = {
      {"kind 0", "00" "0000000000000000" "0000"},
      {"kind 4", "04" "0000000000000001" "0000"},
      {"message with an id", "01" "0000000000000005" "0000"},
      {"request without an id", "02" "0000000000000000" "0000"},
      {"reply without an id", "03" "0000000000000000" "0000"},
      {"truncated header", "01" "00000000000000"},
      {"fewer entries than counted", "01" "0000000000000000" "0002" "0001" "61" "00000000"},
      {"value longer than the frame", "01" "0000000000000000" "0001" "0001" "61" "00000005" "7a"},
      {"bytes after the last entry", "01" "0000000000000000" "0000" "00"},
      {"repeated key", "01" "0000000000000000" "0002" "0001" "61" "00000000" "0001" "61" "00000001" "7a"},
      {"key not UTF-8", "01" "0000000000000000" "0001" "0001" "ff" "00000000"},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = DecodeFrameBody(Hex(c.hex));
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_TRUE(r.Error().Is(ErrInvalidFrame())) << c.name << ": " << r.Error().Message();
  }
}

TEST(Wire, RefusesToEncodeWhatCannotBeDecoded) {
  Frame big;
  big.message.Set("v", std::string(kMaxFrameLength, 'x'));
  EXPECT_FALSE(EncodeFrame(big).Ok());
  Frame fits;
  fits.message.Set("v", std::string(kMaxFrameLength - kMinFrameLength - 2 - 1 - 4, 'x'));
  auto bytes = EncodeFrame(fits);
  ASSERT_TRUE(bytes.Ok());
  EXPECT_EQ(bytes->size(), kLengthSize + kMaxFrameLength);
  Frame bad_key;
  bad_key.message.Set("\xc0\x80", "");
  EXPECT_FALSE(EncodeFrame(bad_key).Ok());
  EXPECT_FALSE(EncodeFrame(Frame{FrameKind::kRequest, 0, {}}).Ok());
  EXPECT_FALSE(EncodeFrame(Frame{FrameKind::kMessage, 3, {}}).Ok());
}

}  // namespace
}  // namespace ipc
