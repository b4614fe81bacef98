#include "buildidentity/json_fields.h"

#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace buildidentity {

namespace {

using json = nlohmann::json;

// Reads the document a character at a time and counts what the reader took,
// so that the text after the first value can be found.
struct Tally {
  std::size_t taken = 0;
  bool reached_end = false;
};

class CountingIterator {
 public:
  // The standard's names for an iterator's traits.
  // NOLINTBEGIN(readability-identifier-naming)
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // NOLINTEND(readability-identifier-naming)

  CountingIterator(const char* p, Tally* tally) : p_(p), tally_(tally) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++tally_->taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const {
    bool same = p_ == o.p_;
    if (same) tally_->reached_end = true;
    return same;
  }
  bool operator!=(const CountingIterator& o) const { return !(*this == o); }

 private:
  const char* p_;
  Tally* tally_;
};

// Walks one value; each object keeps its own set of keys.
class FieldWalker {
 public:
  bool null() { return Scalar(false); }
  bool boolean(bool) { return Scalar(false); }
  bool number_integer(json::number_integer_t) { return Scalar(true); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(true); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(true); }
  bool string(json::string_t&) { return Scalar(false); }
  bool binary(json::binary_t&) { return Scalar(false); }
  bool start_object(std::size_t) {
    keys_.emplace_back();
    return true;
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      err_ = base::Error::New("duplicate marker field: " + k);
      return false;
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    ++arrays_;
    return true;
  }
  bool end_array() {
    --arrays_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    err_ = base::Error::New(ex.what());
    return false;
  }

  const base::Error& Err() const { return err_; }
  bool TopLevelNumber() const { return top_level_number_; }

 private:
  bool Scalar(bool number) {
    if (keys_.empty() && arrays_ == 0) top_level_number_ = number;
    return true;
  }
  std::vector<std::set<std::string>> keys_;
  int arrays_ = 0;
  bool top_level_number_ = false;
  base::Error err_;
};

// Reads the first value; the reader reports through the walker, and any
// exception of its own becomes an error too.
template <class It>
base::Error Walk(It first, It last, FieldWalker& walker) {
  try {
    bool ok = json::sax_parse(first, last, &walker, json::input_format_t::json, false);
    if (!walker.Err().Ok()) return walker.Err();
    if (!ok) return base::Error::New("invalid JSON");
  } catch (const std::exception& ex) {
    return base::Error::New(ex.what());
  }
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one token after the first value: a value that starts there is
// trailing JSON; anything the reader refuses is a syntax error.
base::Error CheckTrailing(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  if (i == rest.size()) return {};
  if (rest[i] == '{' || rest[i] == '[')
    return base::Error::New("build identity marker has trailing JSON");
  FieldWalker walker;
  std::string_view token = rest.substr(i);
  base::Error err = Walk(token.begin(), token.end(), walker);
  if (!err.Ok()) return base::Wrap("invalid trailing JSON: ", err);
  return base::Error::New("build identity marker has trailing JSON");
}

}  // namespace

base::Error rejectDuplicateJSONFields(std::string_view document) {
  Tally tally;
  FieldWalker walker;
  CountingIterator first(document.data(), &tally);
  CountingIterator last(document.data() + document.size(), &tally);
  if (base::Error err = Walk(first, last, walker); !err.Ok()) return err;
  // A number is only known to end when the reader sees the character after
  // it; that character belongs to the rest.
  std::size_t end = tally.taken;
  if (walker.TopLevelNumber() && !tally.reached_end && end > 0) --end;
  return CheckTrailing(document.substr(end));
}

}  // namespace buildidentity
