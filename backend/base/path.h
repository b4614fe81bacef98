// Lexical path helpers for slash-separated paths. None of them touches the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace base::path {

// The shortest equivalent path: repeated slashes, "." and resolvable ".."
// removed; ".." above the root is dropped. "" cleans to ".".
std::string Clean(std::string_view p);
// Everything but the last element, cleaned ("/a/b" -> "/a", "a" -> ".").
std::string Dir(std::string_view p);
// The last element, trailing slashes ignored ("" -> ".", "///" -> "/").
std::string Base(std::string_view p);
// `a` and `b` joined by one slash and cleaned; an empty side is skipped.
std::string Join(std::string_view a, std::string_view b);
inline bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace base::path
