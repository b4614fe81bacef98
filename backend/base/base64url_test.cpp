#include "base/base64url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Url, RoundTripsWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg"},
                                                       {"fo", "Zm8"},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg"},
                                                       {"\xfb\xff\xbf", "-_-_"},
                                                       {std::string("\0\x01", 2), "AAE"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64UrlEncode(plain), encoded);
    Result<std::string> back = Base64UrlDecode(encoded);
    ASSERT_TRUE(back.Ok()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64Url, RefusesAnythingButTheCanonicalForm) {
  for (std::string_view bad :
       {"Zg==", "Zm8=", "+/+/", "Zm9v\n", " Zm9v", "Z", "Zm9vY", "Zh", "Zm9"}) {
    Result<std::string> r = Base64UrlDecode(bad);
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_NE(r.Error().Message().find("illegal base64 data"), std::string::npos);
  }
}

}  // namespace
}  // namespace base
