// A text in double quotes with backslash escapes (the "%q" of messages):
// quotes, backslashes, control characters, invalid UTF-8 and invisible
// separators are escaped; other printable text stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

}  // namespace base
