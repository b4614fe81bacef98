// Which application a process is, from what the kernel and the system's
// application directories say: the application id of a launcher's systemd
// unit (sandboxes included), or the desktop entry that a launcher named in
// the environment of exactly that process.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keepawake::native {

// The system's application directories, in order of precedence.
const std::vector<std::string>& SystemAppDirs();

struct DesktopEntry {
  std::string name;          // "Name" of the entry, "" when absent or not UTF-8
  bool web_handler = false;  // opens http or https links
};

// Desktop entries, looked up by plain file name in the given directories only.
class AppDirectories {
 public:
  explicit AppDirectories(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // The entry "<file>" of the first directory that has it as a regular file;
  // nothing for a name that is not a plain "*.desktop" file name.
  std::optional<DesktopEntry> Find(std::string_view file) const;
  // Lower-cased ids (file names without ".desktop") of the web-link handlers.
  std::set<std::string> WebHandlers() const;

 private:
  std::vector<std::string> dirs_;
};

bool IsPlainDesktopFileName(std::string_view name);
DesktopEntry ParseDesktopEntry(std::string_view text);

// The unit that holds a process, from the text of /proc/<pid>/cgroup: the last
// element of its cgroup path (the unified hierarchy first, then the named
// systemd one), or "".
std::string CgroupPath(std::string_view cgroup_text);
// The application id that a unit name carries:
//   app[-<launcher>]-<id>-<random>.scope, app[-<launcher>]-<id>[@<random>].service,
//   snap.<snap>.<app>-<random>.scope (id "<snap>_<app>"); else "".
std::string AppIdOfUnit(std::string_view unit);
// The desktop file named by a launcher in an environment block (NUL-separated)
// for process `pid` only: the last element of GIO_LAUNCHED_DESKTOP_FILE when
// GIO_LAUNCHED_DESKTOP_FILE_PID is exactly `pid`; else "".
std::string LaunchedDesktopFile(std::string_view environ, int pid);

}  // namespace keepawake::native
