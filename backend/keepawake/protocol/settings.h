// The program's fixed values. They are compiled into one small unit, built
// once per variant (the defaults, and a sandboxed pre-release daemon for
// tests and the demo); a program links exactly one. The running daemon never
// takes them from its environment or arguments.
#pragma once

#include <string_view>

namespace keepawake::settings {

// daemonVersion.
std::string_view Version();
// The state directory: the journal and the owner lock.
std::string_view StateDir();
// The directory of the service sockets.
std::string_view ServiceDir();
// The power-management tool.
std::string_view Pmset();
// The container runtime's tool.
std::string_view Docker();
// The container probe's working directory: existing, empty, root-owned.
std::string_view ContainerDir();
// The root under which the power probe reads sysfs and procfs.
std::string_view PowerRoot();
// The team written into the program's signature marker ("" when unsigned).
std::string_view SignTeam();
// The system bus's socket, where logind holds a lease's inhibitor.
std::string_view SystemBus();

}  // namespace keepawake::settings
