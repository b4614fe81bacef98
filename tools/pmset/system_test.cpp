// Runs the system back end's test copy as a real process whose root is a
// fixture directory of its own, and compares its view with systemd's reader.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "sysbus/sysbus.h"
#include "sysbus/testing/private_bus.h"
#include "sysproc/sysproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test lays out files under a fresh directory in /tmp, starts the real tool there through
// /bin/sh, and judges it by its output, its exit and the files it leaves behind. The tool's root
// is relative, so the child's working directory decides which tree it acts on. Sleep settings are
// also checked against systemd-analyze, and the profile daemon is played by a child process on a
// private bus inside the fixture. Refusals are checked by comparing snapshots of the tree taken
// before and after. The tests have to run as root, because the back end accepts its directories
// and files only when uid 0 owns them.
constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Tests compare this text with the whole output, and Tool merges standard error into it, so a
// stray warning fails them too.
std::string Live(const char* v) {
  return std::string("System-wide power settings:\n SleepDisabled\t\t") + v +
         "\nCurrently in use:\n";
}
// A null `v` stands for a machine with no low-power reading: the lowpowermode line is then absent,
// not shown as 0.
std::string Custom(const char* v) {
  std::string line = v == nullptr ? "" : std::string(" lowpowermode         ") + v + "\n";
  return "Battery Power:\n" + line + "AC Power:\n";
}

class PmsetSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pmset-system-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // An explicit chmod gives the same mode under any umask. The back end refuses a root that
    // group or others can write to.
    ASSERT_EQ(::chmod(tmpl, 0755), 0);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links that point out
  // of the fixture do no harm here.
  void TearDown() override { fs::remove_all(root_); }

  struct Outcome {
    base::Error err;
    std::string out;  // standard output and error
  };
  // Runs `script` under /bin/sh in the fixture root with the tool as $0.
  Outcome Shell(const std::string& script, std::vector<std::string> args,
                const std::string& dir = {}) {
    // After `-c script`, sh takes the next word as $0 and the rest as "$@". Tool({"-g", "live"})
    // thus runs the script with $0 as the tool's path and "$@" as -g live.
    args.insert(args.begin(), {"-c", script, PMSET_TOOL});
    sysproc::Command cmd =
        sysproc::CommandContext(base::Context::WithTimeout(20s), "/bin/sh", args);
    sysproc::Capture out(1 << 20);
    cmd.env = std::vector<std::string>{kPath};
    // The tool resolves its relative root against this directory, so by default it acts on the
    // fixture. Only the check for the real root passes another one.
    cmd.dir = dir.empty() ? root_ : dir;
    cmd.stdout_sink = &out;
    base::Error err = cmd.Run();
    return {err, out.Data()};
  }
  Outcome Tool(std::vector<std::string> args) {
    // exec replaces the shell, so the exit status is the tool's own, and 2>&1 brings its error
    // messages into `out`.
    return Shell("exec \"$0\" \"$@\" 2>&1", std::move(args));
  }
  // The tool where openat2 fails with `err` (ENOSYS, EPERM), as under the
  // service's seccomp filters.
  Outcome ToolWithoutOpenat2(const char* err, std::vector<std::string> args) {
    // The wrapper gets the error name first and then the command to run: exec 'wrapper' ENOSYS
    // "$0" "$@", with $0 still the tool.
    return Shell(std::string("exec '") + PMSET_WITHOUT_OPENAT2 + "' " + err + " \"$0\" \"$@\" 2>&1",
                 std::move(args));
  }

  // Writes `text` at `rel`, making the directories on the way.
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(root_) / rel;
    // New directories get 0777 less the umask. The umask therefore has to clear the write bits of
    // group and others wherever the tool must accept a directory made here.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Link(const std::string& target, const std::string& rel) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The target is stored as given and need not exist. create_symlink throws when `rel` is
    // already taken, so a test has to remove an old entry first.
    fs::create_symlink(target, p);
  }
  std::string Read(const std::string& rel) const {
    // A missing file reads as an empty string, so comparing with a non-empty text also proves that
    // the file exists.
    std::ifstream f(fs::path(root_) / rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& rel) const {
    // symlink_status looks at the entry itself, so a dangling link still counts as existing.
    return fs::exists(fs::symlink_status(fs::path(root_) / rel));
  }

  // Every entry of the fixture with its kind, mode, owner and content.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> all;
    // The iterator does not descend through links to directories, so a linked tree is recorded as
    // one link and not walked a second time.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // st_mode holds the file type as well as the permissions, printed in decimal: a root-owned
      // 0644 file holding "balanced" starts with "33188 0 ". A file replaced by a link therefore
      // shows up even if it reads the same.
      std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
      if (S_ISLNK(st.st_mode)) d += fs::read_symlink(e.path()).string();
      // Only regular files are opened; a socket, such as the private bus's, is recorded by mode
      // and owner alone.
      if (S_ISREG(st.st_mode)) d += Read(fs::relative(e.path(), root_));
      all[fs::relative(e.path(), root_)] = d;
    }
    return all;
  }

  // systemd's effective AllowSuspend, from the files its reader lists in
  // the order it applies them: the last assignment in a [Sleep] section.
  std::optional<bool> SystemdAllowSuspend() {
    sysproc::Command cmd = sysproc::CommandContext(
        base::Context::WithTimeout(20s), "/usr/bin/systemd-analyze",
        {"cat-config", "systemd/sleep.conf", "--root=" + root_, "--no-pager"});
    sysproc::Capture out(1 << 20);
    cmd.env = std::vector<std::string>{kPath};
    cmd.stdout_sink = &out;
    base::Error err = cmd.Run();
    EXPECT_TRUE(err.Ok()) << err.Message();
    last_cat_config_ = out.Data();
    std::optional<bool> value;
    bool in_sleep = false;
    std::istringstream lines(out.Data());
    for (std::string line; std::getline(lines, line);) {
      // cat-config prints "# " and the path before each file's text. This test has to come before
      // the comment skip below, which would swallow that line, and it resets the section because a
      // section does not carry over into the next file.
      if (line.rfind("# " + root_ + "/", 0) == 0) {  // a new file begins
        in_sleep = false;
        continue;
      }
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') in_sleep = line == "[Sleep]";
      // The prefix is 13 characters long with its '=', so AllowSuspendThenHibernate= does not
      // match. Later assignments overwrite earlier ones, and a value other than "yes" counts as
      // false. With no assignment at all the result stays empty.
      if (in_sleep && line.rfind("AllowSuspend=", 0) == 0) value = line.substr(13) == "yes";
    }
    return value;
  }

  // The fixture's absolute path, with no slash at the end; callers add their own.
  std::string root_;
  // The last cat-config output, kept for failure messages and for checking which files systemd
  // read.
  std::string last_cat_config_;
};

// The leading slash has to go: fs::path(root_) / "/etc/x" gives "/etc/x", which would take the
// tests out of the fixture and onto the real machine.
const std::string kDropin = std::string(PMSET_SLEEP_DROPIN).substr(1);
const std::string kProfileState = std::string(PMSET_PROFILE_STATE).substr(1);
const std::string kProfile = "sys/firmware/acpi/platform_profile";
const std::string kChoices = "sys/firmware/acpi/platform_profile_choices";

TEST_F(PmsetSystemTest, PublishesAndRemovesTheSleepDropin) {
  EXPECT_EQ(Tool({"-g", "live"}).out, Live("0"));
  Outcome set = Tool({"-a", "disablesleep", "1"});
  ASSERT_TRUE(set.err.Ok()) << set.out;
  struct stat st {};
  // lstat does not follow links, so a link to a suitable file would not pass for the drop-in.
  ASSERT_EQ(::lstat((root_ + "/" + kDropin).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string text = Read(kDropin);
  for (const char* key : {"[Sleep]\n", "AllowSuspend=no\n", "AllowHibernation=no\n",
                          "AllowSuspendThenHibernate=no\n", "AllowHybridSleep=no\n"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  const fs::path dir = fs::path(root_) / kDropin;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.parent_path()), {}), 1);  // no temporary left
  EXPECT_EQ(Tool({"-g", "live"}).out, Live("1"));
  EXPECT_TRUE(Tool({"-a", "disablesleep", "1"}).err.Ok());  // again: still one file of ours

  // An empty optional is not equal to false, so this also requires that systemd found an
  // assignment.
  EXPECT_EQ(SystemdAllowSuspend(), false);
  // Shows that the built-in drop-in path lies where systemd looks, and not only where the tool
  // does.
  EXPECT_NE(last_cat_config_.find(root_ + "/" + kDropin), std::string::npos) << last_cat_config_;

  ASSERT_TRUE(Tool({"-a", "disablesleep", "0"}).err.Ok());
  EXPECT_FALSE(Exists(kDropin));
  EXPECT_EQ(Tool({"-g", "live"}).out, Live("0"));
  EXPECT_TRUE(Tool({"-a", "disablesleep", "0"}).err.Ok());  // nothing left to remove
}

TEST_F(PmsetSystemTest, AgreesWithSystemdOnTheEffectiveSetting) {
  const std::string no = "[Sleep]\nAllowSuspend=no\n";
  const std::string yes = "[Sleep]\nAllowSuspend=yes\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    // When set, the tool itself publishes its drop-in after the case's files and links are in
    // place.
    bool guard_dropin;
    // The expected answer, held against systemd and the tool separately, so the two cannot pass by
    // sharing a mistake.
    bool disabled;
  };
  // Two rules are at work: drop-ins apply in order of file name whatever their directory, and a
  // name in an earlier directory hides the same name in later ones. So 10-deny in /usr/lib
  // followed by 20-allow in /run ends at yes, while 50-x in /etc hides the 50-x in /usr/lib and
  // leaves no.
  const std::vector<Case> cases = {
      {"nothing configured", {}, {}, false, false},
      {"main file only", {{"etc/systemd/sleep.conf", no}}, {}, false, true},
      {"drop-in in /etc overrides the main file",
       {{"etc/systemd/sleep.conf", no}, {"etc/systemd/sleep.conf.d/50-allow.conf", yes}},
       {},
       false,
       false},
      {"drop-in in /run", {{"run/systemd/sleep.conf.d/50-deny.conf", no}}, {}, false, true},
      {"drop-in in /usr/lib", {{"usr/lib/systemd/sleep.conf.d/50-deny.conf", no}}, {}, false, true},
      {"a later drop-in says yes again",
       {{"usr/lib/systemd/sleep.conf.d/10-deny.conf", no},
        {"run/systemd/sleep.conf.d/20-allow.conf", yes}},
       {},
       false,
       false},
      {"an earlier directory's name wins",
       {{"etc/systemd/sleep.conf.d/50-x.conf", no},
        {"usr/lib/systemd/sleep.conf.d/50-x.conf", yes}},
       {},
       false,
       true},
      {"drop-in masked by a link to /dev/null",
       {{"usr/lib/systemd/sleep.conf.d/50-deny.conf", no}},
       {{"etc/systemd/sleep.conf.d/50-deny.conf", "/dev/null"}},
       false,
       false},
      {"drop-in masked by an empty file",
       {{"usr/lib/systemd/sleep.conf.d/50-deny.conf", no},
        {"etc/systemd/sleep.conf.d/50-deny.conf", ""}},
       {},
       false,
       false},
      {"guard's drop-in over a main file that allows",
       {{"etc/systemd/sleep.conf", yes}},
       {},
       true,
       true},
      {"a drop-in named after guard's wins over it",
       {{"run/systemd/sleep.conf.d/zzz-allow.conf", yes}},
       {},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directory(root_));
    // create_directory applies the umask, so the mode from SetUp has to be set again.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const auto& [path, text] : c.files) Write(path, text);
    // The back end resolves the absolute target /dev/null inside the fixture, where it does not
    // exist, and so reads nothing. The link's name has still been taken from /etc, which is enough
    // to hide the drop-in in /usr/lib.
    for (const auto& [path, target] : c.links) Link(target, path);
    if (c.guard_dropin) {
      Outcome o = Tool({"-a", "disablesleep", "1"});
      ASSERT_TRUE(o.err.Ok()) << o.out;
    }
    std::optional<bool> allow = SystemdAllowSuspend();
    // An empty `allow` compares unequal to false, so a case with no assignment counts as sleep
    // being allowed.
    EXPECT_EQ(allow == false, c.disabled) << last_cat_config_;
    EXPECT_EQ(Tool({"-g", "live"}).out, Live(c.disabled ? "1" : "0"));
  }
}

TEST_F(PmsetSystemTest, LowPowerModeSelectsAndRestoresThePlatformProfile) {
  Write(kChoices, "low-power balanced performance\n");
  // "balanced" is also what the tool falls back on when it remembers nothing, so only the
  // "performance" round proves that the remembered name is used.
  for (const char* before : {"balanced", "performance"}) {
    SCOPED_TRACE(before);
    Write(kProfile, std::string(before) + "\n");
    EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("0"));
    Outcome on = Tool({"-b", "lowpowermode", "1"});
    ASSERT_TRUE(on.err.Ok()) << on.out;
    EXPECT_EQ(Read(kProfile), "low-power\n");
    EXPECT_EQ(Read(kProfileState), std::string(before) + "\n");
    struct stat st {};
    ASSERT_EQ(::lstat((root_ + "/" + kProfileState).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("1"));
    EXPECT_TRUE(
        Tool({"-b", "lowpowermode", "1"}).err.Ok());  // already on: what it replaced is kept
    // SetLowPower returns early when the profile is already low-power. Without that it would
    // remember "low-power" itself, and turning the mode off would restore nothing.
    EXPECT_EQ(Read(kProfileState), std::string(before) + "\n");

    Outcome off = Tool({"-b", "lowpowermode", "0"});
    ASSERT_TRUE(off.err.Ok()) << off.out;
    EXPECT_EQ(Read(kProfile), std::string(before) + "\n");
    EXPECT_FALSE(Exists(kProfileState));
    EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("0"));
  }
  // Low power set by someone else: turning it off picks the balanced profile.
  Write(kProfile, "low-power\n");
  ASSERT_TRUE(Tool({"-b", "lowpowermode", "0"}).err.Ok());
  EXPECT_EQ(Read(kProfile), "balanced\n");
}

// With a power-profiles daemon on the system bus, under either of its names,
// the tool switches and reads the profile through it and leaves the kernel's
// file to it; only without one does it write the file.
TEST_F(PmsetSystemTest, ThePowerProfilesDaemonHasTheProfileWhenItRuns) {
  constexpr const char* kCurrent = "org.freedesktop.UPower.PowerProfiles";
  Write(kChoices, "low-power balanced performance\n");
  // Differs from the daemon's "performance" below, so a restore that went to the file would show.
  Write(kProfile, "balanced\n");
  // The socket sits where the back end looks for the system bus inside its root, so the tool under
  // test reaches this bus and not the machine's.
  sysbus::testing::PrivateBus bus(root_ + "/run/dbus/system_bus_socket");
  base::Result<sysbus::Bus> conn = sysbus::Connect(bus.Address());
  ASSERT_TRUE(conn.Ok()) << conn.Error().Message();
  auto soon = [] { return std::chrono::steady_clock::now() + 10s; };
  auto active = [&](const char* name) {
    // The object path is the bus name with its dots turned to slashes: net.hadess.PowerProfiles
    // gives /net/hadess/PowerProfiles. It is a local variable because the property takes a bare
    // pointer that must stay valid during the call.
    std::string path = "/" + std::string(name);
    std::replace(path.begin(), path.end(), '.', '/');
    base::Result<std::string> v =
        sysbus::GetString(conn->get(), {name, path.c_str(), name, "ActiveProfile"}, soon());
    // On failure the error text is returned in place of a profile, so the comparison fails and
    // shows the reason.
    return v.Ok() ? *v : v.Error().Message();
  };
  // A killed daemon's name is released by the bus soon after, not at once.
  auto stop = [&](base::testing::ChildProcess& daemon, const char* name) {
    daemon.Kill();
    // Up to 500 waits of 10 ms, about 5 s plus the calls. The wait matters because the back end
    // takes the first of its two names that has an owner, so a leftover owner would answer in the
    // next round.
    for (int i = 0; i < 500; ++i) {
      base::Result<bool> owned = sysbus::NameHasOwner(conn->get(), name, soon());
      if (owned.Ok() && !*owned) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << name << " stayed owned";
  };

  for (const char* name : {kCurrent, "net.hadess.PowerProfiles"}) {
    SCOPED_TRACE(name);
    auto daemon = bus.Serve({"profiles", name, "performance"});
    EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("0"));
    Outcome on = Tool({"-b", "lowpowermode", "1"});
    ASSERT_TRUE(on.err.Ok()) << on.out;
    // The daemon's name for low power is "power-saver"; the kernel's "low-power" is not used on
    // this route.
    EXPECT_EQ(active(name), "power-saver");
    EXPECT_EQ(Read(kProfileState), "performance\n");
    EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("1"));
    Outcome off = Tool({"-b", "lowpowermode", "0"});
    ASSERT_TRUE(off.err.Ok()) << off.out;
    EXPECT_EQ(active(name), "performance");
    EXPECT_FALSE(Exists(kProfileState));
    EXPECT_EQ(Read(kProfile), "balanced\n");  // never written behind the daemon's back
    stop(daemon, name);
  }

  // A daemon that refuses: nothing changes, and the file is no way around it.
  auto refusing = bus.Serve({"profiles", kCurrent, "balanced", "refuse"});
  std::map<std::string, std::string> before = Snapshot();
  Outcome refused = Tool({"-b", "lowpowermode", "1"});
  EXPECT_EQ(sysproc::KindOf(refused.err), sysproc::FailureKind::kExit) << refused.out;
  EXPECT_NE(refused.out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << refused.out;
  // The tool writes the remembered profile before it asks the daemon, and removes it again on
  // refusal. Only the file is removed, not its directories; those already exist here from the
  // rounds above, so the snapshots can match.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(active(kCurrent), "balanced");
  stop(refusing, kCurrent);

  // A bus without such a daemon: the file, as on a machine without a bus.
  Outcome on = Tool({"-b", "lowpowermode", "1"});
  ASSERT_TRUE(on.err.Ok()) << on.out;
  EXPECT_EQ(Read(kProfile), "low-power\n");
  ASSERT_TRUE(Tool({"-b", "lowpowermode", "0"}).err.Ok());
  EXPECT_EQ(Read(kProfile), "balanced\n");
}

// Under a filter that refuses openat2 the tool resolves by itself, with the
// same results: links inside the root followed for reading, any link
// refused for writing the platform profile.
TEST_F(PmsetSystemTest, WorksWhereOpenat2IsRefused) {
  for (const char* err : {"ENOSYS", "EPERM"}) {
    SCOPED_TRACE(err);
    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directory(root_));
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // Runs the command twice on the same fixture, so it suits only commands that leave the tree as
    // it was: reads and refusals. Commands that change something call ToolWithoutOpenat2 directly.
    auto both = [&](const std::vector<std::string>& args) {
      Outcome plain = Tool(args);
      Outcome filtered = ToolWithoutOpenat2(err, args);
      EXPECT_EQ(filtered.out, plain.out);
      EXPECT_EQ(filtered.err.Ok(), plain.err.Ok()) << filtered.out;
      return filtered;
    };
    // A vendor directory reached through an absolute link, inside the root.
    Write("vendor/sleep.d/50-deny.conf", "[Sleep]\nAllowSuspend=no\n");
    // The target exists only below the fixture, so an answer of 1 shows that the absolute link was
    // resolved against the tool's root.
    Link("/vendor/sleep.d", "usr/lib/systemd/sleep.conf.d");
    EXPECT_EQ(both({"-g", "live"}).out, Live("1"));
    // Removes the link and leaves the vendor file in place, which is then no longer reachable from
    // a directory the tool reads.
    fs::remove(root_ + "/usr/lib/systemd/sleep.conf.d");
    EXPECT_EQ(both({"-g", "live"}).out, Live("0"));

    Outcome set = ToolWithoutOpenat2(err, {"-a", "disablesleep", "1"});
    ASSERT_TRUE(set.err.Ok()) << set.out;
    EXPECT_TRUE(Exists(kDropin));
    EXPECT_EQ(ToolWithoutOpenat2(err, {"-g", "live"}).out, Live("1"));
    Outcome unset = ToolWithoutOpenat2(err, {"-a", "disablesleep", "0"});
    ASSERT_TRUE(unset.err.Ok()) << unset.out;
    EXPECT_FALSE(Exists(kDropin));
    EXPECT_EQ(ToolWithoutOpenat2(err, {"-g", "live"}).out, Live("0"));

    Write(kChoices, "low-power balanced\n");
    Write(kProfile, "balanced\n");
    Outcome on = ToolWithoutOpenat2(err, {"-b", "lowpowermode", "1"});
    ASSERT_TRUE(on.err.Ok()) << on.out;
    EXPECT_EQ(Read(kProfile), "low-power\n");
    EXPECT_EQ(ToolWithoutOpenat2(err, {"-g", "custom"}).out, Custom("1"));
    Outcome off = ToolWithoutOpenat2(err, {"-b", "lowpowermode", "0"});
    ASSERT_TRUE(off.err.Ok()) << off.out;
    EXPECT_EQ(Read(kProfile), "balanced\n");
    EXPECT_EQ(ToolWithoutOpenat2(err, {"-g", "custom"}).out, Custom("0"));

    // The profile is read through a link but never written through one.
    Write("sys/firmware/acpi/real_profile", "balanced\n");
    fs::remove(root_ + "/" + kProfile);
    Link("real_profile", kProfile);
    std::map<std::string, std::string> before = Snapshot();
    Outcome refused = both({"-b", "lowpowermode", "1"});
    // This is the system's text for ELOOP, from the open that refuses links. Reading has succeeded
    // by then, since "balanced" was seen through the link.
    EXPECT_NE(refused.out.find("Too many levels of symbolic links"), std::string::npos)
        << refused.out;
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(PmsetSystemTest, RefusesHostileOrMissingPlacesAndChangesNothing) {
  // The outer shell hands on the tool as $0, the fixture as $1 and exactly three arguments as $2
  // to $4. The private mount namespace keeps the mounts from the rest of the system. The directory
  // is bound onto itself because only a mount can be made read-only, and the cd is needed because
  // the old working directory still refers to the writable mount underneath.
  const std::string ro_script =
      "unshare -m sh -c 'mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\" && "
      "cd \"$1\" && exec \"$0\" \"$2\" \"$3\" \"$4\"' \"$0\" \"$PWD\" \"$@\" 2>&1";
  const std::string dropin_dir = fs::path(kDropin).parent_path();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    // A part of the expected error text, which ties the failure to the intended check.
    const char* message;
    // Runs the case through `ro_script`, so `args` must hold three words.
    bool read_only = false;
  };
  auto profile = [&] {
    Write(kProfile, "balanced\n");
    Write(kChoices, "low-power balanced\n");
  };
  const std::vector<Case> cases = {
      {"link at the drop-in path",
       [&] {
         // If the tool wrote through the link, this file's content would change and the snapshots
         // would differ.
         Write("elsewhere", "x\n");
         Link("../../../elsewhere", kDropin);
       },
       {"-a", "disablesleep", "1"},
       "is a symbolic link"},
      {"link at the drop-in path, removing",
       [&] {
         Write("elsewhere", "x\n");
         Link("../../../elsewhere", kDropin);
       },
       {"-a", "disablesleep", "0"},
       "is a symbolic link"},
      {"link at the drop-in directory",
       [&] {
         fs::create_directories(root_ + "/other");
         // OpenTrustedDir opens each component with O_NOFOLLOW, so the link is refused even though
         // it leads to a proper directory.
         Link("../../other", dropin_dir);
       },
       {"-a", "disablesleep", "1"},
       "is not a directory"},
      {"someone else's file at the drop-in path",
       [&] { Write(kDropin, "[Sleep]\nAllowSuspend=no\n"); },
       {"-a", "disablesleep", "0"},
       "was not written by guard"},
      {"drop-in directory writable by others",
       [&] {
         fs::create_directories(root_ + "/" + dropin_dir);
         fs::permissions(root_ + "/" + dropin_dir, fs::perms::all);
       },
       {"-a", "disablesleep", "1"},
       "writable by root alone"},
      {"read-only file system",
       [&] { fs::create_directories(root_ + "/" + dropin_dir); },
       {"-a", "disablesleep", "1"},
       "Read-only file system",
       true},
      {"read-only file system, low power",
       profile,
       {"-b", "lowpowermode", "1"},
       "Read-only file system",
       true},
      {"no platform profile", [] {}, {"-b", "lowpowermode", "1"}, "has no low-power mode"},
      {"no low-power choice",
       [&] {
         Write(kProfile, "balanced\n");
         Write(kChoices, "balanced performance\n");
       },
       {"-b", "lowpowermode", "1"},
       "does not offer low-power"},
      {"link at the remembered profile",
       [&] {
         profile();
         Write("elsewhere", "x\n");
         // The remembered name is written before the profile is switched, so this refusal also
         // leaves the profile at "balanced".
         Link("/elsewhere", kProfileState);
       },
       {"-b", "lowpowermode", "1"},
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directory(root_));
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    c.setup();
    // Taken after setup, so that only the tool's own changes can show.
    std::map<std::string, std::string> before = Snapshot();
    Outcome o = c.read_only ? Shell(ro_script, c.args) : Tool(c.args);
    EXPECT_EQ(sysproc::KindOf(o.err), sysproc::FailureKind::kExit) << o.out;
    // The output has to begin with the tool's prefix. In the read-only cases this tells a refusal
    // by the tool from a failed unshare or mount in the script.
    EXPECT_EQ(o.out.rfind("pmset: ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
    EXPECT_EQ(Snapshot(), before);
  }
  // Without a platform profile the reading leaves the line out.
  fs::remove_all(root_ + "/sys");
  EXPECT_EQ(Tool({"-g", "custom"}).out, Custom(nullptr));

  // The test copy's relative root never means the real machine (a read,
  // so that a fault here changes nothing).
  Outcome o = Shell("exec \"$0\" \"$@\" 2>&1", {"-g", "live"}, "/");
  EXPECT_EQ(sysproc::KindOf(o.err), sysproc::FailureKind::kExit) << o.out;
  // OpenRoot compares the device and inode of its opened root with those of /, so the match does
  // not depend on how the relative root is spelled.
  EXPECT_NE(o.out.find("is the real root; refusing"), std::string::npos) << o.out;
}

}  // namespace
