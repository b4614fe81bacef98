// JSON form of the records: written compactly in field order with the
// shared writer; read from a parsed document.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"
#include "base/result.h"
#include "keepawake/protocol/records.h"

namespace keepawake {

// Writes one record (T is any record of records.h, or the engine's lease and
// peer). Each record's keys, their order and which fields are left out when
// empty are declared once, in its Fields list (record_fields.h, and the
// engine's types_json.cpp), for both the writer and the reader.
template <class T>
void WriteJson(base::JsonWriter& w, const T& value);

template <class T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

enum class UnknownKeys { kIgnore, kRefuse };

// Reads one record (T is any record above). Keys match a field exactly or,
// failing that, without regard to ASCII letter case; null leaves a field
// empty (an optional unknown); a value of the wrong type, a fraction or an
// out-of-range number for an integer field is refused, and so is an unknown
// key when `unknown` says so (also inside nested records).
template <class T>
base::Result<T> FromJson(const nlohmann::json& value, UnknownKeys unknown = UnknownKeys::kIgnore);
template <class T>
base::Result<T> FromJson(const nlohmann::ordered_json& value,
                         UnknownKeys unknown = UnknownKeys::kIgnore);

// Reads what this program understands of a record that a peer of the same
// vocabulary wrote and that is passed on as it came (the bridge's replies):
// keys match exactly, as the document's own readers match them; unknown keys
// are ignored, and a value of the wrong type or a text outside the vocabulary
// leaves its field empty instead of refusing the record, as does an absent
// key. A value that is no object reads as the empty record.
template <class T>
T ReadLeniently(const nlohmann::json& value);

// Parses one JSON text (only white space may follow it) and reads it.
template <class T>
base::Result<T> ParseJson(std::string_view text, UnknownKeys unknown = UnknownKeys::kIgnore);

}  // namespace keepawake
