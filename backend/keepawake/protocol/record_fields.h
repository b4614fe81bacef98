// The JSON form of the records, for the two units that define it
// (records_json.cpp for the wire records, the engine's types_json.cpp for
// its lease): each record's Fields list, in wire order, and the writer and
// reader that walk it. Not for other includers: it brings in the whole JSON
// library.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake {

// How a field is written: always, or left out while it holds its empty value
// (false, 0, "", an empty list). The reader accepts every field either way.
enum class Emit { kAlways, kUnlessEmpty };
inline constexpr Emit kUnlessEmpty = Emit::kUnlessEmpty;

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// ---- each record's fields: key, member and Emit, in wire order ----
// The writer and the reader both walk these lists; a std::optional member is
// written as null when empty, a list as [] (never absent unless kUnlessEmpty).
// A record's Fields is found by argument-dependent lookup where it is used,
// so a record declared further on (the engine's lease) joins by declaring its
// own list before it instantiates the functions below.

template <RecordOf<Config> R, class F>
void Fields(R& v, F&& f) {
  f("seconds", v.Seconds);
  f("lowPowerFloor", v.LowPowerFloor);
  f("endFloor", v.EndFloor);
  f("apps", v.Apps);
  f("hotspot", v.Hotspot);
  f("ssid", v.SSID);
}

template <RecordOf<Process> R, class F>
void Fields(R& v, F&& f) {
  f("pid", v.PID);
  f("parent", v.Parent);
  f("uid", v.UID);
  f("start", v.Start);
  f("bundle", v.Bundle);
  f("name", v.Name);
  f("executable", v.Executable);
  f("protected", v.Protected);
  f("stopped", v.Stopped);
  f("pauseApps", v.PauseApps, kUnlessEmpty);
}

template <RecordOf<Power> R, class F>
void Fields(R& v, F&& f) {
  f("sleepDisabled", v.SleepDisabled);
  f("lowPower", v.LowPower);
  f("percent", v.Percent);
  f("battery", v.Battery);
  f("charging", v.Charging);
  f("thermal", v.Thermal);
  f("lidClosed", v.LidClosed);
}

template <RecordOf<AppRow> R, class F>
void Fields(R& v, F&& f) {
  f("bundle", v.Bundle);
  f("name", v.Name);
  f("reason", v.Reason);
  f("paused", v.Paused);
}

template <RecordOf<Snapshot> R, class F>
void Fields(R& v, F&& f) {
  f("supported", v.Supported);
  f("owned", v.Owned);
  f("revision", v.Revision);
  f("phase", v.Phase);
  f("reason", v.Reason);
  f("sessionId", v.SessionID);
  f("deadline", v.Deadline);
  f("remaining", v.Remaining);
  f("sleepManaged", v.SleepManaged);
  f("power", v.Power);
  f("apps", v.Apps);
  f("network", v.Network);
}

template <RecordOf<Reply> R, class F>
void Fields(R& v, F&& f) {
  f("status", v.Status);
  f("error", v.Error);
}

template <RecordOf<Request> R, class F>
void Fields(R& v, F&& f) {
  f("method", v.Method);
  f("sessionId", v.SessionID, kUnlessEmpty);
  f("seconds", v.Seconds, kUnlessEmpty);
  f("enabled", v.Enabled);
  f("config", v.Config);
  f("scope", v.Scope, kUnlessEmpty);
  f("ssid", v.SSID, kUnlessEmpty);
  f("password", v.Password, kUnlessEmpty);
}

namespace record_json {

template <class T>
concept Record = requires(T& v) {
  Fields(v, [](std::string_view, auto&, Emit = Emit::kAlways) {});
};

// ---- writing ----

template <class T>
void Write(base::JsonWriter& w, const std::optional<T>& v);
template <class T>
void Write(base::JsonWriter& w, const std::vector<T>& v);
template <Record T>
void Write(base::JsonWriter& w, const T& v);

inline void Write(base::JsonWriter& w, const std::string& v) { w.String(v); }
inline void Write(base::JsonWriter& w, bool v) { w.Bool(v); }

template <std::integral Int>
requires(!std::is_same_v<Int, bool>) void Write(base::JsonWriter& w, Int v) {
  if constexpr (std::is_signed_v<Int>)
    w.Int(v);
  else
    w.Uint(v);
}

// A phase or reason as its wire text.
template <class E>
requires std::is_enum_v<E>
void Write(base::JsonWriter& w, E v) { w.String(Text(v)); }

template <class T>
void Write(base::JsonWriter& w, const std::optional<T>& v) {
  if (v)
    Write(w, *v);
  else
    w.Null();
}

template <class T>
void Write(base::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& item : v) Write(w, item);
  w.EndArray();
}

template <Record T>
void Write(base::JsonWriter& w, const T& v) {
  w.BeginObject();
  Fields(v, [&w](std::string_view key, const auto& field, Emit emit = Emit::kAlways) {
    using Field = std::remove_cvref_t<decltype(field)>;
    if (emit == Emit::kUnlessEmpty && field == Field{}) return;
    w.Key(key);
    Write(w, field);
  });
  w.EndObject();
}

// ---- reading ----

// How a record is read: what an unknown key does, and whether a value that
// does not read refuses the record or only leaves its field empty.
struct Mode {
  UnknownKeys unknown = UnknownKeys::kIgnore;
  bool lenient = false;
};

inline base::Error TypeError(std::string_view want) {
  return base::Error::New("json: value is not " + std::string(want));
}

// The overloads call each other for nested values.
template <class J, class T>
base::Error Read(const J& v, Mode mode, std::optional<T>& out);
template <class J, class T>
base::Error Read(const J& v, Mode mode, std::vector<T>& out);
template <class J, Record T>
base::Error Read(const J& v, Mode mode, T& out);

template <class J>
base::Error Read(const J& v, Mode, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError("a string");
  out = v.template get_ref<const std::string&>();
  return {};
}

template <class J>
base::Error Read(const J& v, Mode, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError("a boolean");
  out = v.template get<bool>();
  return {};
}

// A phase or reason: exactly one of its wire texts.
template <class J, class E>
requires std::is_enum_v<E> base::Error Read(const J& v, Mode, E& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError("a string");
  if (!FromText(v.template get_ref<const std::string&>(), out))
    return TypeError("a known phase or reason");
  return {};
}

// Integers: only integer literals in range; a fraction or exponent (parsed
// as floating point) is refused.
template <class J, class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) base::Error
    Read(const J& v, Mode, Int& out) {
  if (v.is_null()) return {};
  using Lim = std::numeric_limits<Int>;
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(Lim::max())) return TypeError("an integer in range");
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto s = v.template get<std::int64_t>();
    if constexpr (Lim::is_signed) {
      if (s < static_cast<std::int64_t>(Lim::min()) || s > static_cast<std::int64_t>(Lim::max()))
        return TypeError("an integer in range");
    } else {
      if (s < 0 || static_cast<std::uint64_t>(s) > Lim::max())
        return TypeError("an integer in range");
    }
    out = static_cast<Int>(s);
    return {};
  }
  return TypeError("an integer");
}

template <class J, class T>
base::Error Read(const J& v, Mode mode, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (base::Error err = Read(v, mode, value); !err.Ok()) return err;
  out = std::move(value);
  return {};
}

template <class J, class T>
base::Error Read(const J& v, Mode mode, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError("an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const J& item : v) {
    T value{};
    if (base::Error err = Read(item, mode, value); !err.Ok()) return err;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// Each key goes to the field of exactly that name or, failing that (unless
// lenient), the first one that matches without regard to ASCII letter case.
template <class J, Record T>
base::Error Read(const J& v, Mode mode, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError("an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool found = false;
    base::Error err;
    auto match = [&](auto&& same) {
      Fields(out, [&](std::string_view name, auto& field, Emit = Emit::kAlways) {
        if (found || !same(name, key)) return;
        found = true;
        err = Read(it.value(), mode, field);
        // A lenient reader leaves what it cannot read empty.
        if (!err.Ok() && mode.lenient) {
          field = std::remove_cvref_t<decltype(field)>{};
          err = {};
        }
      });
    };
    match([](std::string_view a, std::string_view b) { return a == b; });
    // A lenient reader judges a document it passes on: it reads the keys
    // that the document's readers read.
    if (!found && !mode.lenient) match(base::EqualsIgnoringAsciiCase);
    if (!err.Ok()) return base::Wrap("json: field " + key + ": ", err);
    if (!found && mode.unknown == UnknownKeys::kRefuse)
      return base::Error::New("json: unknown field " + key);
  }
  return {};
}

}  // namespace record_json

template <class T>
void WriteJson(base::JsonWriter& w, const T& value) {
  record_json::Write(w, value);
}

template <class T>
base::Result<T> FromJson(const nlohmann::json& value, UnknownKeys unknown) {
  T out{};
  if (base::Error err = record_json::Read(value, record_json::Mode{unknown}, out); !err.Ok())
    return err;
  return out;
}

template <class T>
base::Result<T> FromJson(const nlohmann::ordered_json& value, UnknownKeys unknown) {
  T out{};
  if (base::Error err = record_json::Read(value, record_json::Mode{unknown}, out); !err.Ok())
    return err;
  return out;
}

template <class T>
T ReadLeniently(const nlohmann::json& value) {
  T out{};
  // Leniently, only a value that is no object at all refuses; then nothing is read.
  if (!record_json::Read(value, record_json::Mode{UnknownKeys::kIgnore, true}, out).Ok())
    return T{};
  return out;
}

template <class T>
base::Result<T> ParseJson(std::string_view text, UnknownKeys unknown) {
  // Document order matters when two keys differ only in letter case.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("json: malformed text");
  return FromJson<T>(doc, unknown);
}

// Instantiates the JSON functions of record T (in the unit that defines its
// Fields list).
#define KEEPAWAKE_JSON_RECORD(T)                                                    \
  template void WriteJson<T>(base::JsonWriter&, const T&);                          \
  template base::Result<T> FromJson<T>(const nlohmann::json&, UnknownKeys);         \
  template base::Result<T> FromJson<T>(const nlohmann::ordered_json&, UnknownKeys); \
  template base::Result<T> ParseJson<T>(std::string_view, UnknownKeys);             \
  template T ReadLeniently<T>(const nlohmann::json&);

}  // namespace keepawake
