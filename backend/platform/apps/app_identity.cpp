#include "platform/apps/app_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/procfs.h"
#include "base/utf8.h"

namespace apps {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr std::size_t kMaxEntrySize = 256 * 1024;

std::optional<std::string> ReadEntry(int dirfd, const std::string& name) {
  // O_NONBLOCK: a FIFO in the directory must not hang the daemon.
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::ReadAllFd(fd.Get(), kMaxEntrySize, name);
  if (!text.Ok()) return std::nullopt;
  return std::move(*text);
}

bool ListsWebScheme(std::string_view mime_types) {
  std::size_t pos = 0;
  while (pos <= mime_types.size()) {
    std::size_t end = std::min(mime_types.find(';', pos), mime_types.size());
    std::string_view t = mime_types.substr(pos, end - pos);
    if (t == "x-scheme-handler/http" || t == "x-scheme-handler/https") return true;
    pos = end + 1;
  }
  return false;
}

// Undoes systemd's \xNN escapes; nothing on a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 2]), lo = hex(s[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

bool ValidAppId(std::string_view id) {
  return !id.empty() && id.size() <= 255 && base::AsciiAlnumOr(id, "._-");
}

}  // namespace

const std::vector<std::string>& SystemAppDirs() {
  static const std::vector<std::string> kDirs = {
      "/usr/local/share/applications",
      "/usr/share/applications",
      "/var/lib/flatpak/exports/share/applications",
      "/var/lib/snapd/desktop/applications",
  };
  return kDirs;
}

bool IsPlainDesktopFileName(std::string_view name) {
  if (name.size() <= kDesktopSuffix.size() || name.size() > 255) return false;
  if (name.substr(name.size() - kDesktopSuffix.size()) != kDesktopSuffix) return false;
  if (name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool in_main = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Name" && base::IsValidUtf8(value)) entry.name = std::string(value);
    if (key == "MimeType") entry.web_handler = ListsWebScheme(value);
  }
  return entry;
}

std::optional<DesktopEntry> AppDirectories::Find(std::string_view file) const {
  if (!IsPlainDesktopFileName(file)) return std::nullopt;
  const std::string name(file);
  for (const std::string& dir : dirs_) {
    base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.Valid()) continue;
    if (auto text = ReadEntry(d.Get(), name)) return ParseDesktopEntry(*text);
  }
  return std::nullopt;
}

std::set<std::string> AppDirectories::WebHandlers() const {
  std::set<std::string> seen, handlers;
  for (const std::string& dir : dirs_) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (struct dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      // An entry of an earlier directory hides one of the same name later.
      if (!IsPlainDesktopFileName(name) || !seen.insert(name).second) continue;
      auto text = ReadEntry(::dirfd(d.get()), name);
      if (text && ParseDesktopEntry(*text).web_handler)
        handlers.insert(base::AsciiLower(
            std::string_view(name).substr(0, name.size() - kDesktopSuffix.size())));
    }
  }
  return handlers;
}

std::string CgroupPath(std::string_view text) {
  std::string unified, named;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.substr(0, 3) == "0::") unified = std::string(line.substr(3));
    std::size_t at = line.find(":name=systemd:");
    if (at != std::string_view::npos) named = std::string(line.substr(at + 14));
  }
  // On a hybrid system the units live in the named hierarchy and the unified
  // one may show only "/".
  return unified.size() > 1 ? unified : named;
}

std::string AppIdOfUnit(std::string_view unit) {
  if (unit.substr(0, 5) == "snap.") {
    // snap.<snap>.<app>-<random>.scope
    constexpr std::string_view kScope = ".scope";
    if (unit.size() <= kScope.size() || unit.substr(unit.size() - kScope.size()) != kScope)
      return "";
    std::string_view body = unit.substr(5, unit.size() - 5 - kScope.size());
    std::size_t dash = body.rfind('-');
    std::size_t dot = body.find('.');
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot > dash) return "";
    std::string id =
        std::string(body.substr(0, dot)) + "_" + std::string(body.substr(dot + 1, dash - dot - 1));
    return ValidAppId(id) ? id : "";
  }
  if (unit.substr(0, 4) != "app-") return "";
  std::string_view body = unit.substr(4);
  if (body.size() > 6 && body.substr(body.size() - 6) == ".scope") {
    body.remove_suffix(6);
    std::size_t dash = body.rfind('-');
    if (dash == std::string_view::npos) return "";
    body = body.substr(0, dash);
  } else if (body.size() > 8 && body.substr(body.size() - 8) == ".service") {
    body.remove_suffix(8);
    body = body.substr(0, body.find('@'));
  } else {
    return "";
  }
  // A raw "-" only separates the launcher: dashes of the id itself are escaped.
  if (std::size_t dash = body.find('-'); dash != std::string_view::npos)
    body = body.substr(dash + 1);
  auto id = Unescape(body);
  return id && ValidAppId(*id) ? *id : "";
}

std::string LaunchedDesktopFile(std::string_view env, int pid) {
  std::string_view file, file_pid;
  bool has_pid = false, has_file = false;
  std::size_t pos = 0;
  while (pos < env.size()) {
    std::size_t end = std::min(env.find('\0', pos), env.size());
    std::string_view var = env.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kFile = "GIO_LAUNCHED_DESKTOP_FILE=";
    constexpr std::string_view kPid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    if (var.substr(0, kFile.size()) == kFile) {
      file = var.substr(kFile.size());
      has_file = true;
    } else if (var.substr(0, kPid.size()) == kPid) {
      file_pid = var.substr(kPid.size());
      has_pid = true;
    }
  }
  if (!has_file || !has_pid || file_pid != std::to_string(pid)) return "";
  // Only the name counts: the entry is looked up in the system's directories.
  std::size_t slash = file.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return IsPlainDesktopFileName(name) ? std::string(name) : "";
}

}  // namespace apps
