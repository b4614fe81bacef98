// Fake system services for tests, each on the bus whose address is the first
// argument; it prints "ready" once it owns its name and serves until killed.
//   ADDRESS logind [refuse]
//     org.freedesktop.login1: Manager.Inhibit(what, who, why, mode) hands
//     out the write end of a pipe; Manager.ListInhibitors() lists the
//     inhibitors whose descriptor some process still holds, with the
//     caller's user and process. With "refuse" Inhibit is denied.
//   ADDRESS profiles NAME ACTIVE [refuse]
//     A power-profiles daemon under the bus name NAME (its object and
//     interface named after it): ActiveProfile (read and write) starts as
//     ACTIVE, Profiles offers power-saver, balanced and performance. With
//     "refuse" every change of ActiveProfile is denied.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "sysbus/sysbus.h"

namespace {

constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// ---- logind ----

struct Inhibitor {
  std::string what, who, why, mode;
  std::uint32_t uid = 0, pid = 0;
  base::UniqueFd held;  // the read end: hangs up once every write end is closed
};

struct Logind {
  bool refuse = false;
  std::vector<Inhibitor> inhibitors;
};

int Inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* logind = static_cast<Logind*>(userdata);
  if (logind->refuse) return sd_bus_error_set(error, kAccessDenied, "Permission denied");
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  if (int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0) return r;
  Inhibitor i;
  i.what = what;
  i.who = who;
  i.why = why;
  i.mode = mode;
  sd_bus_creds* creds = nullptr;
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds) >= 0) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (sd_bus_creds_get_euid(creds, &uid) >= 0) i.uid = uid;
    if (sd_bus_creds_get_pid(creds, &pid) >= 0) i.pid = static_cast<std::uint32_t>(pid);
    sd_bus_creds_unref(creds);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
  i.held = base::UniqueFd(ends[0]);
  base::UniqueFd handed(ends[1]);
  // The reply carries its own copy of the write end.
  if (int r = sd_bus_reply_method_return(m, "h", handed.Get()); r < 0) return r;
  logind->inhibitors.push_back(std::move(i));
  return 1;
}

int ListInhibitors(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* logind = static_cast<Logind*>(userdata);
  std::erase_if(logind->inhibitors, [](const Inhibitor& i) {
    pollfd p{i.held.Get(), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  });
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
  for (const Inhibitor& i : logind->inhibitors) {
    if (r >= 0)
      r = sd_bus_message_append(reply, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(),
                                i.mode.c_str(), i.uid, i.pid);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

const sd_bus_vtable kLogindVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", ListInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// ---- power profiles ----

struct Profiles {
  bool refuse = false;
  std::string active;
  std::vector<std::string> offered{"power-saver", "balanced", "performance"};
};

int GetActive(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
              const char* /*property*/, sd_bus_message* reply, void* userdata,
              sd_bus_error* /*error*/) {
  return sd_bus_message_append(reply, "s", static_cast<Profiles*>(userdata)->active.c_str());
}

int SetActive(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
              const char* /*property*/, sd_bus_message* value, void* userdata,
              sd_bus_error* error) {
  auto* profiles = static_cast<Profiles*>(userdata);
  if (profiles->refuse) return sd_bus_error_set(error, kAccessDenied, "Permission denied");
  const char* name = nullptr;
  if (int r = sd_bus_message_read(value, "s", &name); r < 0) return r;
  const auto& offered = profiles->offered;
  if (std::find(offered.begin(), offered.end(), name) == offered.end())
    return sd_bus_error_setf(error, "org.freedesktop.DBus.Error.InvalidArgs",
                             "Invalid profile name '%s'", name);
  profiles->active = name;
  return 1;
}

int GetOffered(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
               const char* /*property*/, sd_bus_message* reply, void* userdata,
               sd_bus_error* /*error*/) {
  int r = sd_bus_message_open_container(reply, 'a', "a{sv}");
  for (const std::string& name : static_cast<Profiles*>(userdata)->offered) {
    if (r >= 0)
      r = sd_bus_message_append(reply, "a{sv}", 2, "Profile", "s", name.c_str(), "Driver", "s",
                                "placeholder");
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

const sd_bus_vtable kProfilesVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_WRITABLE_PROPERTY("ActiveProfile", "s", GetActive, SetActive, 0,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Profiles", "aa{sv}", GetOffered, 0, 0), SD_BUS_VTABLE_END};

int Usage() {
  std::fputs("usage: fake_service ADDRESS logind [refuse] | profiles NAME ACTIVE [refuse]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage();
  base::Result<sysbus::Bus> bus = sysbus::Connect(args[0]);
  if (!bus.Ok()) {
    std::fprintf(stderr, "fake_service: %s\n", bus.Error().Message().c_str());
    return 1;
  }
  Logind logind;
  Profiles profiles;
  std::string name, path;
  int r = 0;
  if (args[1] == "logind" && args.size() <= 3) {
    logind.refuse = args.size() == 3 && args[2] == "refuse";
    name = "org.freedesktop.login1";
    path = "/org/freedesktop/login1";
    r = sd_bus_add_object_vtable(bus->get(), nullptr, path.c_str(),
                                 "org.freedesktop.login1.Manager", kLogindVtable, &logind);
  } else if (args[1] == "profiles" && (args.size() == 4 || args.size() == 5)) {
    name = std::string(args[2]);
    profiles.active = std::string(args[3]);
    profiles.refuse = args.size() == 5 && args[4] == "refuse";
    path = "/" + name;
    std::replace(path.begin(), path.end(), '.', '/');
    r = sd_bus_add_object_vtable(bus->get(), nullptr, path.c_str(), name.c_str(), kProfilesVtable,
                                 &profiles);
  } else {
    return Usage();
  }
  if (r >= 0) r = sd_bus_request_name(bus->get(), name.c_str(), 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_service: serve %s: %s\n", name.c_str(), std::strerror(-r));
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus->get(), nullptr);
    if (r < 0) return 0;  // the bus went away
    if (r == 0) (void)sd_bus_wait(bus->get(), UINT64_MAX);
  }
}
