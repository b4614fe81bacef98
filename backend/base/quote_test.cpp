#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\x01\x7f", R"("\t\n\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff"
       "a",
       R"("\xffa")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace base
