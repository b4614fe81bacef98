/*
 * Makes blocking D-Bus calls on top of sd-bus's asynchronous ones. Connect loads the library and
 * starts a connection; NewCall builds a message, and Call sends it and pumps the connection until
 * OnReply has stored the answer or the deadline passes. The property and name helpers are layers
 * over that pair that decode the reply. sd-bus connections are not thread-safe, so two threads
 * must not use one at the same time.
 */
#include "sysbus/sysbus.h"

#include <cerrno>
#include <cstdint>

namespace sysbus {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct Pending {
  Message reply;
  bool done = false;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  const Libsystemd& sd = Loaded();
  auto* p = static_cast<Pending*>(userdata);
  // sd-bus lends m only for the duration of the callback, so a reference is taken to keep the
  // reply readable afterwards.
  p->reply = Message(sd.sd_bus_message_ref(m));
  p->done = true;
  return 0;
}

std::uint64_t MicrosUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0; casting the negative count directly would turn it into an
  // enormous wait.
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

std::string Describe(const Property& p) {
  return std::string(p.destination) + " " + p.path + " " + p.interface + "." + p.name;
}

base::Result<Message> GetProperty(sd_bus* bus, const Property& p, Deadline deadline) {
  const Libsystemd& sd = Loaded();
  base::Result<Message> call = NewCall(bus, p.destination, p.path, kProperties, "Get");
  if (!call.Ok()) return call.Error();
  if (int r = sd.sd_bus_message_append(call->get(), "ss", p.interface, p.name); r < 0)
    return Failure(r, "append to Get");
  base::Result<Message> reply = Call(bus, call->get(), deadline);
  if (!reply.Ok()) return base::Wrap("get " + Describe(p) + ": ", reply.Error());
  return reply;
}

}  // namespace

std::string ErrorName(const base::Error& err) {
  const BusError* e = err.As<BusError>();
  return e ? e->name : std::string();
}

bool BusAbsent(const base::Error& err) {
  const int code = base::ErrnoOf(err);
  // In order: no socket file, a socket nobody listens on, a parent in the path that is not a
  // directory. A silent bus gives ETIMEDOUT, which is not absence.
  return code == ENOENT || code == ECONNREFUSED || code == ENOTDIR;
}

std::string SocketAddress(std::string_view path) {
  // Bytes outside this set are escaped as %XX in an address value.
  static constexpr std::string_view kPlain =
      "-_/.\\*0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "unix:path=";
  for (char c : path) {
    if (kPlain.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    // Through unsigned char, a byte above 0x7F cannot give a negative index into kHex. A comma,
    // 0x2c, splits into 2 and 12 and becomes "%2c".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

base::Error Failure(int r, std::string_view what) { return base::Errno(-r, what); }

base::Result<Bus> Connect(std::string_view address) {
  base::Result<const Libsystemd*> lib = LoadLibsystemd();
  if (!lib.Ok()) return lib.Error();
  const Libsystemd& sd = **lib;
  sd_bus* raw = nullptr;
  if (int r = sd.sd_bus_new(&raw); r < 0) return Failure(r, "new bus connection");
  // Owned from here on, so each early return below closes the connection. The settings come before
  // sd_bus_start because sd-bus refuses them on a started connection.
  Bus bus(raw);
  const std::string addr(address);
  if (int r = sd.sd_bus_set_address(bus.get(), addr.c_str()); r < 0)
    return Failure(r, "bus address " + addr);
  if (int r = sd.sd_bus_set_bus_client(bus.get(), 1); r < 0) return Failure(r, "bus client");
  if (int r = sd.sd_bus_negotiate_fds(bus.get(), 1); r < 0) return Failure(r, "bus fd passing");
  if (int r = sd.sd_bus_start(bus.get()); r < 0) return Failure(r, "connect to bus " + addr);
  return bus;
}

base::Result<Message> NewCall(sd_bus* bus, const char* destination, const char* path,
                              const char* interface, const char* member) {
  const Libsystemd& sd = Loaded();
  sd_bus_message* raw = nullptr;
  int r = sd.sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
  if (r < 0) return Failure(r, std::string("make call ") + interface + "." + member);
  return Message(raw);
}

base::Result<Message> Call(sd_bus* bus, sd_bus_message* call, Deadline deadline) {
  const Libsystemd& sd = Loaded();
  const char* called = sd.sd_bus_message_get_member(call);
  const std::string member = called ? called : "";
  Pending pending;
  // Receives the handle of the pending call. The timeout sent with it has 1 added because sd-bus
  // reads 0 as a request for its default timeout.
  sd_bus_slot* raw_slot = nullptr;
  // The call's own timeout is a backstop; the loop below keeps the deadline.
  int r = sd.sd_bus_call_async(bus, &raw_slot, call, OnReply, &pending, MicrosUntil(deadline) + 1);
  if (r < 0) return Failure(r, "send " + member);
  // Dropping the slot cancels the callback. Declared after pending, it is destroyed first, so an
  // early return leaves no OnReply that could write to a dead stack frame.
  std::unique_ptr<sd_bus_slot, decltype(sd.sd_bus_slot_unref)> slot(raw_slot, sd.sd_bus_slot_unref);
  while (!pending.done) {
    r = sd.sd_bus_process(bus, nullptr);
    if (r < 0) return Failure(r, "bus, waiting for the reply to " + member);
    // Something was handled, perhaps the reply itself; look again before sleeping, since more may
    // already be queued.
    if (r > 0) continue;
    const std::uint64_t left = MicrosUntil(deadline);
    if (left == 0) return base::Errno(ETIMEDOUT, "bus, waiting for the reply to " + member);
    r = sd.sd_bus_wait(bus, left);
    // A signal only cuts the wait short; the next round recomputes the time left.
    if (r < 0 && r != -EINTR) return Failure(r, "bus, waiting for the reply to " + member);
  }
  // An error reply also arrives through OnReply. When the fake service refuses "turbo", the text
  // is "Set: org.freedesktop.DBus.Error.InvalidArgs: Invalid profile name 'turbo'" and the payload
  // holds just the error name.
  if (sd.sd_bus_message_is_method_error(pending.reply.get(), nullptr)) {
    const sd_bus_error* e = sd.sd_bus_message_get_error(pending.reply.get());
    const std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
    const std::string text = e && e->message ? e->message : "";
    return base::Error::WithPayload(member + ": " + name + (text.empty() ? "" : ": " + text),
                                    BusError{name});
  }
  return std::move(pending.reply);
}

base::Result<bool> NameHasOwner(sd_bus* bus, const char* name, Deadline deadline) {
  const Libsystemd& sd = Loaded();
  base::Result<Message> call = NewCall(bus, kBusName, kBusPath, kBusName, "NameHasOwner");
  if (!call.Ok()) return call.Error();
  if (int r = sd.sd_bus_message_append(call->get(), "s", name); r < 0)
    return Failure(r, "append to NameHasOwner");
  base::Result<Message> reply = Call(bus, call->get(), deadline);
  if (!reply.Ok()) return reply.Error();
  // sd-bus stores a "b" as an int; a C++ bool would be too small for the write.
  int owned = 0;
  if (int r = sd.sd_bus_message_read(reply->get(), "b", &owned); r < 0)
    return Failure(r, "read the reply to NameHasOwner");
  return owned != 0;
}

base::Result<std::string> GetString(sd_bus* bus, const Property& p, Deadline deadline) {
  const Libsystemd& sd = Loaded();
  base::Result<Message> reply = GetProperty(bus, p, deadline);
  if (!reply.Ok()) return reply.Error();
  const char* value = nullptr;
  if (int r = sd.sd_bus_message_read(reply->get(), "v", "s", &value); r < 0)
    return Failure(r, "read " + Describe(p) + " as a string");
  // value points into the reply message, which is released on return, so the text is copied.
  return std::string(value);
}

base::Error SetString(sd_bus* bus, const Property& p, std::string_view value, Deadline deadline) {
  const Libsystemd& sd = Loaded();
  base::Result<Message> call = NewCall(bus, p.destination, p.path, kProperties, "Set");
  if (!call.Ok()) return call.Error();
  const std::string v(value);
  if (int r = sd.sd_bus_message_append(call->get(), "ssv", p.interface, p.name, "s", v.c_str());
      r < 0)
    return Failure(r, "append to Set");
  base::Result<Message> reply = Call(bus, call->get(), deadline);
  if (!reply.Ok()) return base::Wrap("set " + Describe(p) + ": ", reply.Error());
  return {};
}

base::Result<std::vector<std::string>> GetDictStrings(sd_bus* bus, const Property& p,
                                                      std::string_view key, Deadline deadline) {
  const Libsystemd& sd = Loaded();
  base::Result<Message> reply = GetProperty(bus, p, deadline);
  if (!reply.Ok()) return reply.Error();
  sd_bus_message* m = reply->get();
  const base::Error malformed = base::Error::New(Describe(p) + " is not an array of dictionaries");
  std::vector<std::string> out;
  // Get wraps the property in a variant, so the nesting is variant, outer array, one inner array
  // per dictionary, then its entries. Entering returns 0 at the end of an array, which ends the
  // loops below, and a negative errno on a type mismatch.
  if (sd.sd_bus_message_enter_container(m, 'v', "aa{sv}") <= 0 ||
      sd.sd_bus_message_enter_container(m, 'a', "a{sv}") <= 0)
    return malformed;
  int r = 0;
  while ((r = sd.sd_bus_message_enter_container(m, 'a', "{sv}")) > 0) {
    while ((r = sd.sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* name = nullptr;
      if (sd.sd_bus_message_read(m, "s", &name) <= 0) return malformed;
      const char* value = nullptr;
      // A value under key that is not a string fails the read and is skipped, like an entry with
      // another key. Either way the variant must be consumed, or leaving the entry would fail.
      if (key == name && sd.sd_bus_message_read(m, "v", "s", &value) > 0)
        out.emplace_back(value);
      else if (sd.sd_bus_message_skip(m, "v") < 0)
        return malformed;
      if (sd.sd_bus_message_exit_container(m) < 0) return malformed;
    }
    if (r < 0 || sd.sd_bus_message_exit_container(m) < 0) return malformed;
  }
  if (r < 0) return malformed;
  return out;
}

}  // namespace sysbus
