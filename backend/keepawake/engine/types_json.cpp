#include "keepawake/engine/types_json.h"

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace keepawake {

// ---- writing ----

void WriteJson(base::JsonWriter& w, const Config& v) {
  w.BeginObject();
  w.Key("seconds").Int(v.Seconds);
  w.Key("lowPowerFloor").Int(v.LowPowerFloor);
  w.Key("endFloor").Int(v.EndFloor);
  w.Key("apps");
  if (v.Apps)
    w.Strings(*v.Apps);
  else
    w.Null();
  w.Key("hotspot").Bool(v.Hotspot);
  w.Key("ssid").String(v.SSID);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Peer& v) {
  w.BeginObject();
  w.Key("UID").Uint(v.UID);
  w.Key("PID").Int(v.PID);
  w.Key("Start").Uint(v.Start);
  w.Key("Pre").Bool(v.Pre);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Process& v) {
  w.BeginObject();
  w.Key("pid").Int(v.PID);
  w.Key("parent").Int(v.Parent);
  w.Key("uid").Uint(v.UID);
  w.Key("start").Uint(v.Start);
  w.Key("bundle").String(v.Bundle);
  w.Key("name").String(v.Name);
  w.Key("executable").String(v.Executable);
  w.Key("protected").Bool(v.Protected);
  w.Key("stopped").Bool(v.Stopped);
  if (!v.PauseApps.empty()) w.Key("pauseApps").Strings(v.PauseApps);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Power& v) {
  w.BeginObject();
  w.Key("sleepDisabled").Bool(v.SleepDisabled);
  w.Key("lowPower").OptionalBool(v.LowPower);
  w.Key("percent").OptionalInt(v.Percent);
  w.Key("battery").Bool(v.Battery);
  w.Key("charging").Bool(v.Charging);
  w.Key("thermal").Int(v.Thermal);
  w.Key("lidClosed").OptionalBool(v.LidClosed);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AppRow& v) {
  w.BeginObject();
  w.Key("bundle").String(v.Bundle);
  w.Key("name").String(v.Name);
  w.Key("reason").String(v.Reason);
  w.Key("paused").Bool(v.Paused);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Snapshot& v) {
  w.BeginObject();
  w.Key("supported").Bool(v.Supported);
  w.Key("owned").Bool(v.Owned);
  w.Key("revision").Uint(v.Revision);
  w.Key("phase").String(v.Phase);
  w.Key("reason").String(v.Reason);
  w.Key("sessionId").String(v.SessionID);
  w.Key("deadline").Int(v.Deadline);
  w.Key("remaining").Int(v.Remaining);
  w.Key("sleepManaged").Bool(v.SleepManaged);
  w.Key("power");
  WriteJson(w, v.Power);
  w.Key("apps").BeginArray();
  for (const AppRow& row : v.Apps) WriteJson(w, row);
  w.EndArray();
  w.Key("network").String(v.Network);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Reply& v) {
  w.BeginObject();
  w.Key("status");
  WriteJson(w, v.Status);
  w.Key("error").String(v.Error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Request& v) {
  w.BeginObject();
  w.Key("method").String(v.Method);
  if (!v.SessionID.empty()) w.Key("sessionId").String(v.SessionID);
  if (v.Seconds != 0) w.Key("seconds").Int(v.Seconds);
  w.Key("enabled").Bool(v.Enabled);
  w.Key("config");
  WriteJson(w, v.Config);
  if (!v.Scope.empty()) w.Key("scope").String(v.Scope);
  if (!v.SSID.empty()) w.Key("ssid").String(v.SSID);
  if (!v.Password.empty()) w.Key("password").String(v.Password);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Lease& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("peer");
  WriteJson(w, v.Peer);
  w.Key("boot").String(v.Boot);
  w.Key("deadline").Int(v.Deadline);
  w.Key("started").Int(v.Started);
  w.Key("config");
  WriteJson(w, v.Config);
  w.Key("sleepClaim").Bool(v.SleepClaim);
  if (v.SleepPending) w.Key("sleepPending").Bool(true);
  if (v.HandoffPending) w.Key("handoffPending").Bool(true);
  w.Key("handoffPeer");
  WriteJson(w, v.HandoffPeer);
  w.Key("lowPowerClaim").Bool(v.LowPowerClaim);
  if (v.LowPowerPending) w.Key("lowPowerPending").Bool(true);
  w.Key("frozen").BeginArray();
  for (const Process& p : v.Frozen) WriteJson(w, p);
  w.EndArray();
  w.Key("reason").String(v.Reason);
  w.EndObject();
}

// ---- reading ----

namespace {

// The fields of each record with their keys, for the reader.
template <class F>
void VisitFields(Config& v, F&& f) {
  f("seconds", v.Seconds);
  f("lowPowerFloor", v.LowPowerFloor);
  f("endFloor", v.EndFloor);
  f("apps", v.Apps);
  f("hotspot", v.Hotspot);
  f("ssid", v.SSID);
}
template <class F>
void VisitFields(Peer& v, F&& f) {
  f("UID", v.UID);
  f("PID", v.PID);
  f("Start", v.Start);
  f("Pre", v.Pre);
}
template <class F>
void VisitFields(Process& v, F&& f) {
  f("pid", v.PID);
  f("parent", v.Parent);
  f("uid", v.UID);
  f("start", v.Start);
  f("bundle", v.Bundle);
  f("name", v.Name);
  f("executable", v.Executable);
  f("protected", v.Protected);
  f("stopped", v.Stopped);
  f("pauseApps", v.PauseApps);
}
template <class F>
void VisitFields(Power& v, F&& f) {
  f("sleepDisabled", v.SleepDisabled);
  f("lowPower", v.LowPower);
  f("percent", v.Percent);
  f("battery", v.Battery);
  f("charging", v.Charging);
  f("thermal", v.Thermal);
  f("lidClosed", v.LidClosed);
}
template <class F>
void VisitFields(AppRow& v, F&& f) {
  f("bundle", v.Bundle);
  f("name", v.Name);
  f("reason", v.Reason);
  f("paused", v.Paused);
}
template <class F>
void VisitFields(Snapshot& v, F&& f) {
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
template <class F>
void VisitFields(Reply& v, F&& f) {
  f("status", v.Status);
  f("error", v.Error);
}
template <class F>
void VisitFields(Request& v, F&& f) {
  f("method", v.Method);
  f("sessionId", v.SessionID);
  f("seconds", v.Seconds);
  f("enabled", v.Enabled);
  f("config", v.Config);
  f("scope", v.Scope);
  f("ssid", v.SSID);
  f("password", v.Password);
}
template <class F>
void VisitFields(Lease& v, F&& f) {
  f("id", v.ID);
  f("peer", v.Peer);
  f("boot", v.Boot);
  f("deadline", v.Deadline);
  f("started", v.Started);
  f("config", v.Config);
  f("sleepClaim", v.SleepClaim);
  f("sleepPending", v.SleepPending);
  f("handoffPending", v.HandoffPending);
  f("handoffPeer", v.HandoffPeer);
  f("lowPowerClaim", v.LowPowerClaim);
  f("lowPowerPending", v.LowPowerPending);
  f("frozen", v.Frozen);
  f("reason", v.Reason);
}

template <class T>
concept Record = requires(T& v) {
  VisitFields(v, [](std::string_view, auto&) {});
};

base::Error TypeError(std::string_view want) {
  return base::Error::New("json: value is not " + std::string(want));
}

// The overloads call each other for nested values.
template <class J, class T>
base::Error Read(const J& v, UnknownKeys unknown, std::optional<T>& out);
template <class J, class T>
base::Error Read(const J& v, UnknownKeys unknown, std::vector<T>& out);
template <class J, Record T>
base::Error Read(const J& v, UnknownKeys unknown, T& out);

template <class J>
base::Error Read(const J& v, UnknownKeys, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError("a string");
  out = v.template get_ref<const std::string&>();
  return {};
}

template <class J>
base::Error Read(const J& v, UnknownKeys, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError("a boolean");
  out = v.template get<bool>();
  return {};
}

// Integers: only integer literals in range; a fraction or exponent (parsed
// as floating point) is refused.
template <class J, class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) base::Error
    Read(const J& v, UnknownKeys, Int& out) {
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
base::Error Read(const J& v, UnknownKeys unknown, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (base::Error err = Read(v, unknown, value)) return err;
  out = std::move(value);
  return {};
}

template <class J, class T>
base::Error Read(const J& v, UnknownKeys unknown, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError("an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const J& item : v) {
    T value{};
    if (base::Error err = Read(item, unknown, value)) return err;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

template <class J, Record T>
base::Error Read(const J& v, UnknownKeys unknown, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError("an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool found = false;
    base::Error err;
    auto match = [&](auto&& same) {
      VisitFields(out, [&](std::string_view name, auto& field) {
        if (found || !same(name, key)) return;
        found = true;
        err = Read(it.value(), unknown, field);
      });
    };
    match([](std::string_view a, std::string_view b) { return a == b; });
    if (!found) match(base::EqualsIgnoringAsciiCase);
    if (err) return base::Wrap("json: field " + key + ": ", err);
    if (!found && unknown == UnknownKeys::kRefuse)
      return base::Error::New("json: unknown field " + key);
  }
  return {};
}

}  // namespace

template <class T>
base::Result<T> FromJson(const nlohmann::json& value, UnknownKeys unknown) {
  T out{};
  if (base::Error err = Read(value, unknown, out)) return err;
  return out;
}

template <class T>
base::Result<T> FromJson(const nlohmann::ordered_json& value, UnknownKeys unknown) {
  T out{};
  if (base::Error err = Read(value, unknown, out)) return err;
  return out;
}

template <class T>
base::Result<T> ParseJson(std::string_view text, UnknownKeys unknown) {
  // Document order matters when two keys differ only in letter case.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("json: malformed text");
  return FromJson<T>(doc, unknown);
}

#define KEEPAWAKE_JSON_RECORD(T)                                                    \
  template base::Result<T> FromJson<T>(const nlohmann::json&, UnknownKeys);         \
  template base::Result<T> FromJson<T>(const nlohmann::ordered_json&, UnknownKeys); \
  template base::Result<T> ParseJson<T>(std::string_view, UnknownKeys);

KEEPAWAKE_JSON_RECORD(Config)
KEEPAWAKE_JSON_RECORD(Peer)
KEEPAWAKE_JSON_RECORD(Process)
KEEPAWAKE_JSON_RECORD(Power)
KEEPAWAKE_JSON_RECORD(AppRow)
KEEPAWAKE_JSON_RECORD(Snapshot)
KEEPAWAKE_JSON_RECORD(Reply)
KEEPAWAKE_JSON_RECORD(Request)
KEEPAWAKE_JSON_RECORD(Lease)
#undef KEEPAWAKE_JSON_RECORD

}  // namespace keepawake
