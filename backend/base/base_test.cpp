#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/result.h"

namespace base {
namespace {

struct Payload {
  std::string path;
};

TEST(Error, WrapKeepsCauseIdentityAndPayload) {
  const Error fixed = Error::New("filelock is held");
  Error typed = Error::WithPayload("typed", Payload{"/x"}, fixed);
  Error outer = Wrap("acquire: ", Wrap("inner: ", typed));
  EXPECT_EQ(outer.Message(), "acquire: inner: typed");
  EXPECT_TRUE(outer.Is(fixed));
  EXPECT_FALSE(outer.Is(Error::New("filelock is held")));  // same text, other identity
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->path, "/x");
  EXPECT_EQ(outer.As<OsError>(), nullptr);
}

TEST(Error, JoinListsCausesFirstFirstAndSkipsEmpty) {
  const Error a = Error::New("a"), b = Errno(EIO, "fsync", "/d");
  Error joined = Error::Join({a, Error{}, b});
  EXPECT_EQ(joined.Message(), "a\nfsync /d: Input/output error");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_EQ(ErrnoOf(joined), EIO);
  EXPECT_TRUE(Error::Join({Error{}, Error{}}).Ok());
  EXPECT_EQ(Error::Join({Error{}, a}).Message(), "a");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 4;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(good.Ok());
  EXPECT_EQ(*good, 4);
  EXPECT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Message(), "nope");
}

TEST(JsonWriter, CompactOrderedWithOptionalsAndLists) {
  JsonWriter w;
  w.BeginObject()
      .Key("b")
      .Int(-3)
      .Key("a")
      .OptionalBool(std::nullopt)
      .Key("list")
      .Strings({})
      .Key("n")
      .BeginObject()
      .Key("u")
      .Uint(18446744073709551615ull)
      .Key("t")
      .Bool(true)
      .Key("m")
      .Int(std::numeric_limits<std::int64_t>::min())
      .EndObject()
      .Key("arr")
      .BeginArray()
      .OptionalInt(7)
      .Null()
      .EndArray()
      .EndObject();
  EXPECT_EQ(
      w.Str(),
      R"({"b":-3,"a":null,"list":[],"n":{"u":18446744073709551615,"t":true,"m":-9223372036854775808},"arr":[7,null]})");
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\r\t", R"("q\"\\\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff"
       "a\xc3",
       R"("\ufffda\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {std::string("\0x", 2), R"("\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Time, MonotonicComparisonIgnoresWallSteps) {
  Time a = Time::FromReadings(1'000'000'000'000, 50);
  Time b = Time::FromReadings(500'000'000'000, 60);  // wall set back, 10 ns later
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(b.Sub(a).count(), 10);
  EXPECT_TRUE(b.WallOnly().Before(a));  // wall-only compares wall
  EXPECT_EQ(Time::FromUnix(-1, 500'000'000).Unix(), -1);
  EXPECT_EQ(a.Add(std::chrono::seconds(2)).Unix(), 1002);
}

TEST(Context, DeadlineAndCancel) {
  auto ctx = Context::WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded()));

  auto bg = Context::Background();
  std::thread t([&] { bg->Cancel(); });
  EXPECT_FALSE(bg->SleepFor(std::chrono::seconds(30)));
  t.join();
  EXPECT_TRUE(bg->Err().Is(ErrCanceled()));
  EXPECT_TRUE(Context::Background()->SleepFor(std::chrono::milliseconds(1)));
}

TEST(Mutex, AssertHeldStopsAThreadThatDoesNotHoldIt) {
  Mutex mu;
  {
    MutexLock lock(mu);
    mu.AssertHeld();
  }
  EXPECT_DEATH(mu.AssertHeld(), "AssertHeld without holding");
  mu.Lock();
  std::thread other([&] { EXPECT_DEATH(mu.AssertHeld(), "AssertHeld without holding"); });
  other.join();
  mu.Unlock();
}

TEST(CondVar, WaitReleasesTheMutexAndHoldsItAgainOnReturn) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread t([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    mu.AssertHeld();
    EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(1)));
    mu.AssertHeld();
  }
  t.join();
}

}  // namespace
}  // namespace base
