// The system back end: sleep is held off by a systemd sleep drop-in, and
// low-power mode is the low-power platform profile, set through the
// power-profiles daemon when one is on the system bus and in the kernel's
// file only when none is. Every path, the bus's socket too, is taken inside
// a root fixed at build time, so tests run against a fixture.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <vector>

#include "backend.h"
#include "base/ascii.h"
#include "base/fd.h"
#include "base/path.h"
#include "inroot.h"
#include "internal/atomicfile/atomicfile.h"
#include "sleepconf.h"
#include "sysbus/sysbus.h"

namespace pmset {

namespace {

constexpr std::size_t kMaxConfSize = 1 << 20;
constexpr std::size_t kMaxSmallFile = 4096;
constexpr std::string_view kMainConf = "etc/systemd/sleep.conf";
// systemd's order: a name in an earlier directory masks it in later ones.
constexpr std::string_view kDropinDirs[] = {"etc/systemd/sleep.conf.d", "run/systemd/sleep.conf.d",
                                            "usr/local/lib/systemd/sleep.conf.d",
                                            "usr/lib/systemd/sleep.conf.d"};
constexpr std::string_view kProfile = "sys/firmware/acpi/platform_profile";
constexpr std::string_view kProfileChoices = "sys/firmware/acpi/platform_profile_choices";
constexpr std::string_view kLowPower = "low-power";
// Put back when low power was on before the tool remembered anything (a
// name of both the kernel's and the daemon's).
constexpr std::string_view kFallbackProfile = "balanced";

// The power-profiles daemon under its current bus name and the older one;
// each name is also its interface.
struct ProfileDaemon {
  const char* name;
  const char* path;
};
constexpr ProfileDaemon kProfileDaemons[] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
};
constexpr std::string_view kDaemonLowPower = "power-saver";
// Every exchange of one run with the bus, well inside the daemon's limit.
constexpr auto kBusLimit = std::chrono::seconds(2);
// The first line that marks a drop-in as the tool's own.
constexpr std::string_view kDropinMarker =
    "# guard: sleep is held off while guard keeps this machine awake.";

std::string DropinText() {
  return std::string(kDropinMarker) +
         "\n# guard removes this file when the machine may sleep again.\n"
         "[Sleep]\nAllowSuspend=no\nAllowHibernation=no\nAllowSuspendThenHibernate=no\n"
         "AllowHybridSleep=no\n";
}

// `abs` (an absolute path on the target system) relative to its root.
std::string Rel(std::string_view abs) {
  std::string clean = base::path::Clean("/" + std::string(abs));
  return clean == "/" ? "." : clean.substr(1);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n";
  std::size_t first = s.find_first_not_of(kWs);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWs) - first + 1);
}

base::Error Refuse(const std::string& path, std::string_view why) {
  return base::Error::New(path + " " + std::string(why) + "; refusing to touch it");
}

base::Result<std::string> ReadAll(int fd, std::size_t limit, const std::string& path) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "read", path);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return base::Error::New(path + " is too large");
  }
}

class SystemBackend : public Backend {
 public:
  explicit SystemBackend(SystemPaths paths) : paths_(std::move(paths)) {}

  base::Result<bool> SleepDisabled() override {
    base::Result<sleepconf::Settings> s = EffectiveSleep();
    if (!s.Ok()) return s.Error();
    return sleepconf::SuspendForbidden(*s);
  }

  base::Result<std::optional<bool>> LowPower() override {
    base::Result<std::optional<Profile>> p = ReadProfile();
    if (!p.Ok()) return p.Error();
    if (!p->has_value() || !(*p)->Offers((*p)->LowName())) return std::optional<bool>();
    return std::optional<bool>((*p)->current == (*p)->LowName());
  }

  base::Error SetSleepDisabled(bool disabled) override {
    const std::string rel = Rel(paths_.sleep_dropin);
    const std::string path = Shown(rel);
    const std::string name = base::path::Base(rel);
    base::Result<base::UniqueFd> dir = OpenTrustedDir(base::path::Dir(rel), disabled);
    if (!dir.Ok())
      return !disabled && base::ErrnoOf(dir.Error()) == ENOENT ? base::Error{} : dir.Error();
    base::Result<bool> exists = CheckOwnFile(dir->Get(), name, path, /*dropin=*/true);
    if (!exists.Ok()) return exists.Error();
    if (disabled) return Publish(path, DropinText());
    return *exists ? Remove(dir->Get(), name, path) : base::Error{};
  }

  base::Error SetLowPower(bool on) override {
    base::Result<std::optional<Profile>> read = ReadProfile();
    if (!read.Ok()) return read.Error();
    if (!read->has_value())
      return base::Error::New(Shown(std::string(kProfile)) +
                              " is missing: this machine has no low-power mode");
    const Profile& p = **read;
    if (!p.Offers(p.LowName()))
      return base::Error::New(Offerer(p) + " does not offer " + std::string(p.LowName()) +
                              ": this machine has no low-power mode");
    if (on) {
      if (p.current == p.LowName()) return {};
      if (base::Error err = WriteRemembered(p.current); !err.Ok()) return err;
      base::Error err = WriteProfile(p, p.LowName());
      if (!err.Ok()) (void)RemoveRemembered();  // leave nothing behind
      return err;
    }
    if (p.current != p.LowName()) return RemoveRemembered();
    base::Result<std::optional<std::string>> remembered = ReadRemembered();
    if (!remembered.Ok()) return remembered.Error();
    std::string target = remembered->value_or(std::string(kFallbackProfile));
    if (!p.Offers(target))
      return base::Error::New("cannot put back platform profile \"" + target + "\": " + Offerer(p) +
                              " does not offer it");
    if (base::Error err = WriteProfile(p, target); !err.Ok()) return err;
    return RemoveRemembered();
  }

 private:
  // The platform profile as the power-profiles daemon (`daemon` set) or
  // the kernel's file tells it, in the names of the one that told it.
  struct Profile {
    std::string current;
    std::vector<std::string> choices;
    const ProfileDaemon* daemon = nullptr;
    bool Offers(std::string_view name) const {
      return std::find(choices.begin(), choices.end(), name) != choices.end();
    }
    std::string_view LowName() const { return daemon ? kDaemonLowPower : kLowPower; }
  };

  std::string Offerer(const Profile& p) const {
    return p.daemon ? std::string("power-profiles-daemon (") + p.daemon->name + ")"
                    : Shown(std::string(kProfileChoices));
  }

  // The system bus's socket inside the root, as an absolute path.
  std::string BusSocket() const {
    std::string path = base::path::Join(paths_.root, Rel(sysbus::kSystemBusSocket));
    char cwd[PATH_MAX];
    if (!base::path::IsAbs(path) && ::getcwd(cwd, sizeof cwd) != nullptr)
      path = base::path::Join(cwd, path);
    return path;
  }

  static sysbus::Property Property(const ProfileDaemon& d, const char* name) {
    return {d.name, d.path, d.name, name};
  }

  // The power-profiles daemon's profile when one is on the system bus;
  // nothing when the machine has no bus, or no such daemon on it. The root
  // has been checked (OpenRoot) by the caller.
  base::Result<std::optional<Profile>> ReadDaemonProfile() const {
    const auto deadline = std::chrono::steady_clock::now() + kBusLimit;
    const std::string socket = BusSocket();
    auto fail = [&](const base::Error& err) -> base::Result<std::optional<Profile>> {
      if (sysbus::BusAbsent(err)) return std::optional<Profile>();
      return base::Wrap("the system bus at " + socket + ": ", err);
    };
    base::Result<sysbus::Bus> bus = sysbus::Connect(sysbus::SocketAddress(socket));
    if (!bus.Ok()) return fail(bus.Error());
    for (const ProfileDaemon& d : kProfileDaemons) {
      base::Result<bool> owned = sysbus::NameHasOwner(bus->get(), d.name, deadline);
      if (!owned.Ok()) return fail(owned.Error());
      if (!*owned) continue;
      base::Result<std::string> active =
          sysbus::GetString(bus->get(), Property(d, "ActiveProfile"), deadline);
      if (!active.Ok()) return active.Error();
      base::Result<std::vector<std::string>> offered =
          sysbus::GetDictStrings(bus->get(), Property(d, "Profiles"), "Profile", deadline);
      if (!offered.Ok()) return offered.Error();
      return std::optional<Profile>(Profile{std::move(*active), std::move(*offered), &d});
    }
    return std::optional<Profile>();
  }

  std::string Shown(const std::string& rel) const { return base::path::Join(paths_.root, rel); }

  base::Result<base::UniqueFd> OpenRoot() const {
    base::UniqueFd fd(::open(paths_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return base::Errno(errno, "open", paths_.root);
    // A relative root is for test copies run inside a fixture; run from /
    // it would act on the real machine.
    struct stat here {
    }, top{};
    if (!base::path::IsAbs(paths_.root) && ::fstat(fd.Get(), &here) == 0 &&
        ::stat("/", &top) == 0 && here.st_dev == top.st_dev && here.st_ino == top.st_ino)
      return base::Error::New("the relative root \"" + paths_.root +
                              "\" is the real root; refusing");
    return fd;
  }

  // The file's text, or nothing when it does not exist (as systemd reads
  // it: a link to /dev/null or any other non-file reads empty).
  base::Result<std::optional<std::string>> ReadInRoot(int rootfd, const std::string& rel,
                                                      std::size_t limit) const {
    const std::string path = Shown(rel);
    // As systemd's --root reading: links, absolute ones too, inside the root.
    base::UniqueFd fd(inroot::Open(rootfd, rel, O_RDONLY | O_NONBLOCK, inroot::Links::kFollow));
    if (!fd.Valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
      return base::Errno(errno, "open", path);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return base::Errno(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>("");
    base::Result<std::string> text = ReadAll(fd.Get(), limit, path);
    if (!text.Ok()) return text.Error();
    return std::optional<std::string>(std::move(*text));
  }

  // The main file, then the drop-ins by name across all directories, the
  // first directory holding a name masking it in the later ones.
  base::Result<sleepconf::Settings> EffectiveSleep() const {
    base::Result<base::UniqueFd> root = OpenRoot();
    if (!root.Ok()) return root.Error();
    std::vector<std::string> files{std::string(kMainConf)};
    std::map<std::string, std::string> dropins;
    for (std::string_view dir : kDropinDirs) {
      const std::string rel(dir);
      int fd = inroot::Open(root->Get(), rel, O_RDONLY | O_DIRECTORY, inroot::Links::kFollow);
      if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return base::Errno(errno, "open", Shown(rel));
      }
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        int e = errno;
        ::close(fd);
        return base::Errno(e, "open", Shown(rel));
      }
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        bool candidate = e->d_type == DT_REG || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
        if (!candidate || name.front() == '.' || name.size() <= 5 ||
            name.substr(name.size() - 5) != ".conf")
          continue;
        dropins.emplace(std::string(name), rel + "/" + std::string(name));
      }
      ::closedir(d);
    }
    for (auto& [name, rel] : dropins) files.push_back(rel);

    sleepconf::Settings effective;
    for (const std::string& rel : files) {
      base::Result<std::optional<std::string>> text = ReadInRoot(root->Get(), rel, kMaxConfSize);
      if (!text.Ok()) return text.Error();
      if (!text->has_value()) continue;
      sleepconf::FileResult r = sleepconf::ParseFile(**text);
      sleepconf::Apply(effective, r.settings);
      if (r.stopped) break;
    }
    return effective;
  }

  // The directory `rel` inside the root, opened one component at a time
  // without following a symbolic link; the root and every directory on the
  // way must belong to root and be writable by root alone. With `create`,
  // missing directories are made (0755).
  base::Result<base::UniqueFd> OpenTrustedDir(const std::string& rel, bool create) const {
    base::Result<base::UniqueFd> root = OpenRoot();
    if (!root.Ok()) return root.Error();
    base::UniqueFd fd = std::move(*root);
    std::string shown = paths_.root;
    if (base::Error err = CheckTrustedDir(fd.Get(), shown); !err.Ok()) return err;
    for (std::size_t at = 0; at <= rel.size();) {
      std::size_t slash = std::min(rel.find('/', at), rel.size());
      std::string part = rel.substr(at, slash - at);
      at = slash + 1;
      if (part.empty() || part == ".") continue;
      shown = base::path::Join(shown, part);
      int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      base::UniqueFd next(::openat(fd.Get(), part.c_str(), flags));
      if (!next.Valid() && errno == ENOENT && create) {
        if (::mkdirat(fd.Get(), part.c_str(), 0755) != 0 && errno != EEXIST)
          return base::Errno(errno, "mkdir", shown);
        next = base::UniqueFd(::openat(fd.Get(), part.c_str(), flags));
        if (next.Valid() && ::fchmod(next.Get(), 0755) != 0)
          return base::Errno(errno, "chmod", shown);
      }
      if (!next.Valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
          return Refuse(shown, "is not a directory (a symbolic link?)");
        return base::Errno(errno, "open", shown);
      }
      if (base::Error err = CheckTrustedDir(next.Get(), shown); !err.Ok()) return err;
      fd = std::move(next);
    }
    return fd;
  }

  static base::Error CheckTrustedDir(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Errno(errno, "stat", shown);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return Refuse(shown, "must be a directory owned by root and writable by root alone");
    return {};
  }

  // Whether a file of the tool's own stands at `name`: absent is fine, and
  // so is a regular root-owned file (for the drop-in, one that carries the
  // marker); anything else is refused.
  static base::Result<bool> CheckOwnFile(int dirfd, const std::string& name,
                                         const std::string& path, bool dropin) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return base::Errno(errno, "stat", path);
    }
    if (S_ISLNK(st.st_mode)) return Refuse(path, "is a symbolic link, not guard's file");
    if (!S_ISREG(st.st_mode)) return Refuse(path, "is not a regular file");
    if (st.st_uid != 0) return Refuse(path, "is not owned by root");
    if (!dropin) return true;
    base::UniqueFd fd(
        ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return base::Errno(errno, "open", path);
    base::Result<std::string> text = ReadAll(fd.Get(), kMaxSmallFile, path);
    if (!text.Ok()) return Refuse(path, "is not guard's drop-in");
    if (text->substr(0, text->find('\n')) != kDropinMarker)
      return Refuse(path, "was not written by guard");
    return true;
  }

  static base::Error Publish(const std::string& path, const std::string& text) {
    atomicfile::WriteOptions opts;
    opts.Perm = 0644;
    opts.Unique = true;
    opts.Sync = true;
    return atomicfile::AtomicWrite(path, text, opts);
  }

  static base::Error Remove(int dirfd, const std::string& name, const std::string& path) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return base::Errno(errno, "remove", path);
    if (::fsync(dirfd) != 0) return base::Errno(errno, "fsync", base::path::Dir(path));
    return {};
  }

  base::Result<std::optional<Profile>> ReadProfile() const {
    base::Result<base::UniqueFd> root = OpenRoot();
    if (!root.Ok()) return root.Error();
    // The daemon owns the profile when it runs: the file is left to it.
    base::Result<std::optional<Profile>> daemon = ReadDaemonProfile();
    if (!daemon.Ok() || daemon->has_value()) return daemon;
    base::Result<std::optional<std::string>> current =
        ReadInRoot(root->Get(), std::string(kProfile), kMaxSmallFile);
    if (!current.Ok()) return current.Error();
    base::Result<std::optional<std::string>> choices =
        ReadInRoot(root->Get(), std::string(kProfileChoices), kMaxSmallFile);
    if (!choices.Ok()) return choices.Error();
    if (!current->has_value() || !choices->has_value()) return std::optional<Profile>();
    Profile p{std::string(Trim(**current)), {}};
    std::string_view rest = **choices;
    while (!(rest = Trim(rest)).empty()) {
      std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
      p.choices.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    return std::optional<Profile>(std::move(p));
  }

  // Sets the profile `name` where `p` was read: through the daemon, or in
  // the file.
  base::Error WriteProfile(const Profile& p, std::string_view name) const {
    if (p.daemon) {
      base::Result<sysbus::Bus> bus = sysbus::Connect(sysbus::SocketAddress(BusSocket()));
      if (!bus.Ok()) return base::Wrap("the system bus: ", bus.Error());
      return sysbus::SetString(bus->get(), Property(*p.daemon, "ActiveProfile"), name,
                               std::chrono::steady_clock::now() + kBusLimit);
    }
    base::Result<base::UniqueFd> root = OpenRoot();
    if (!root.Ok()) return root.Error();
    const std::string rel(kProfile);
    const std::string path = Shown(rel);
    base::UniqueFd fd(
        inroot::Open(root->Get(), rel, O_WRONLY | O_TRUNC | O_NONBLOCK, inroot::Links::kRefuse));
    if (!fd.Valid()) return base::Errno(errno, "open", path);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return base::Errno(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return Refuse(path, "is not a regular file");
    // The kernel takes the whole value in one write.
    std::string line = std::string(name) + "\n";
    ssize_t n = ::write(fd.Get(), line.data(), line.size());
    if (n < 0) return base::Errno(errno, "write", path);
    if (static_cast<std::size_t>(n) != line.size())
      return base::Error::New("short write to " + path);
    return fd.Close(path);
  }

  static bool ValidProfileName(std::string_view s) {
    return !s.empty() && s.size() <= 64 && base::AsciiAlnumOr(s, "-_");
  }

  base::Result<std::optional<std::string>> ReadRemembered() const {
    const std::string rel = Rel(paths_.profile_state);
    const std::string path = Shown(rel);
    const std::string name = base::path::Base(rel);
    base::Result<base::UniqueFd> dir = OpenTrustedDir(base::path::Dir(rel), false);
    if (!dir.Ok()) {
      if (base::ErrnoOf(dir.Error()) == ENOENT) return std::optional<std::string>();
      return dir.Error();
    }
    base::Result<bool> exists = CheckOwnFile(dir->Get(), name, path, /*dropin=*/false);
    if (!exists.Ok()) return exists.Error();
    if (!*exists) return std::optional<std::string>();
    base::UniqueFd fd(
        ::openat(dir->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return base::Errno(errno, "open", path);
    base::Result<std::string> text = ReadAll(fd.Get(), kMaxSmallFile, path);
    if (!text.Ok()) return text.Error();
    std::string_view profile = Trim(*text);
    if (!ValidProfileName(profile))
      return base::Error::New(path + " holds no platform profile name");
    return std::optional<std::string>(std::string(profile));
  }

  base::Error WriteRemembered(const std::string& profile) const {
    if (!ValidProfileName(profile))
      return base::Error::New("platform profile \"" + profile + "\" cannot be remembered");
    const std::string rel = Rel(paths_.profile_state);
    const std::string path = Shown(rel);
    base::Result<base::UniqueFd> dir = OpenTrustedDir(base::path::Dir(rel), true);
    if (!dir.Ok()) return dir.Error();
    base::Result<bool> exists = CheckOwnFile(dir->Get(), base::path::Base(rel), path, false);
    if (!exists.Ok()) return exists.Error();
    return Publish(path, profile + "\n");
  }

  base::Error RemoveRemembered() const {
    const std::string rel = Rel(paths_.profile_state);
    const std::string path = Shown(rel);
    const std::string name = base::path::Base(rel);
    base::Result<base::UniqueFd> dir = OpenTrustedDir(base::path::Dir(rel), false);
    if (!dir.Ok()) return base::ErrnoOf(dir.Error()) == ENOENT ? base::Error{} : dir.Error();
    base::Result<bool> exists = CheckOwnFile(dir->Get(), name, path, false);
    if (!exists.Ok()) return exists.Error();
    return *exists ? Remove(dir->Get(), name, path) : base::Error{};
  }

  SystemPaths paths_;
};

}  // namespace

std::unique_ptr<Backend> NewSystemBackend(SystemPaths paths) {
  return std::make_unique<SystemBackend>(std::move(paths));
}

}  // namespace pmset
