// The duplicate-key scan of the marker's JSON, against a plain reference:
// the document's first value walked with the JSON reader, keys kept per
// object. Properties: a document the reader takes whole, without repeated
// keys, passes; one with a repeated key in any object fails.
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildidentity/json_fields.h"
#include "fuzz/check.h"

namespace {

using json = nlohmann::json;

class Reference : public nlohmann::json_sax<json> {
 public:
  bool repeated = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) repeated = true;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc = fuzz::Bytes(data, size);
  base::Error err = buildidentity::rejectDuplicateJSONFields(doc);
  // The reference reader takes a NUL byte for the end of the text; JSON has
  // no place for one.
  if (doc.find('\0') != std::string_view::npos) {
    fuzz::Check(!err.Ok(), "a NUL byte fails");
    return 0;
  }
  Reference ref;
  // Strict: one value, nothing but white space after it.
  const bool whole =
      json::sax_parse(doc.begin(), doc.end(), &ref, json::input_format_t::json, true);
  if (!whole) return 0;
  fuzz::Check(ref.repeated == !err.Ok(), "repeated keys fail, and nothing else does");
  return 0;
}
