// Compact JSON writer for the daemon's records: keys in the order written,
// no insignificant white space, HTML-safe escapes, invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class JsonWriter {
 public:
  // Room for a whole status reply, so that writing one never grows the text.
  JsonWriter() { out_.reserve(512); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // An already-encoded JSON value, inserted as it stands.
  JsonWriter& Raw(std::string_view json);

  // Optional values are written as null when unknown.
  JsonWriter& OptionalBool(const std::optional<bool>& value);
  JsonWriter& OptionalInt(const std::optional<std::int64_t>& value);
  // A list of strings; an empty list is [] (lists are never absent).
  JsonWriter& Strings(const std::vector<std::string>& values);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string with the writer's escapes.
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace base
