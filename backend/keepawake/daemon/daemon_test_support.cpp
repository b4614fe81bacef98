/*
 * Gives the daemon's integration tests a machine they can steer: a directory tree imitating power
 * and lid files, child processes, and a polling wait. The Sandbox methods hold no state in memory;
 * what one call writes to disk is what a later call, or another process, reads back. Reset wipes
 * that tree, so it goes before any state a test sets up. AppProcess works on the real cgroup tree
 * instead, which Reset does not touch.
 */
#include "keepawake/daemon/daemon_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/procfs.h"

namespace keepawake::daemon::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // A failed open also ends up here, since flushing a stream that never opened leaves it failed.
  if (!out.flush()) throw std::runtime_error("write " + path.string());
}

}  // namespace

Proc SpawnWithOutput(const std::vector<std::string>& args, std::optional<uid_t> user) {
  base::testing::SpawnOptions options;
  options.user = user;
  options.capture_output = true;
  return Proc::Spawn(args, options);
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test; the
// trailing space keeps a longer first word from matching.
bool IsReply(const std::string& line) { return line.rfind("reply ", 0) == 0; }
bool IsPush(const std::string& line) { return line.rfind("push ", 0) == 0; }

// Splits at the first space only, so spaces inside the JSON survive: for `push {"a": 1}` the space
// is at 4 and parsing starts at 5. With exceptions off, malformed text gives a discarded value
// too.
nlohmann::json Payload(const std::string& line) {
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(line.substr(space + 1), nullptr, false);
}

std::string Sandbox::Dir() { return GUARD_TEST_SANDBOX; }
std::string Sandbox::StateDir() { return Dir() + "/" GUARD_TEST_SANDBOX_STATE; }
std::string Sandbox::PmsetState() { return Dir() + "/" GUARD_TEST_SANDBOX_PMSET_STATE; }
std::string Sandbox::PowerRoot() { return Dir() + "/" GUARD_TEST_SANDBOX_POWER; }
std::string Sandbox::SystemBus() { return Dir() + "/" GUARD_TEST_SANDBOX_BUS; }
std::string Sandbox::ServiceSocket(bool pre) {
  return Dir() + "/" GUARD_TEST_SANDBOX_RUN "/com.korvan.quor.keepawake" + (pre ? ".pre" : "");
}

void Sandbox::Reset() {
  // Also deletes the power-tool state file, which SleepDisabled then reads as false.
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  ::chmod(Dir().c_str(), 0755);
  const fs::path power = PowerRoot();
  WriteFile(power / "sys/class/power_supply/AC/type", "Mains\n");
  WriteFile(power / "sys/class/power_supply/AC/online", "1\n");
  fs::create_directories(power / "sys/class/thermal");
  // The container probe's working directory: empty, root's.
  const fs::path empty = fs::path(Dir()) / GUARD_TEST_SANDBOX_EMPTY;
  fs::create_directories(empty);
  ::chmod(empty.c_str(), 0755);
  SetLid("open");
}

void Sandbox::SetLid(const std::string& state) {
  const fs::path dir = fs::path(PowerRoot()) / "proc/acpi/button/lid/LID0";
  fs::create_directories(dir);
  // Replaced whole, so a reader never sees half a line.
  WriteFile(dir / "state.new", "state:      " + state + "\n");
  fs::rename(dir / "state.new", dir / "state");
}

void Sandbox::SetSleepDisabled(bool disabled) {
  const fs::path file = PmsetState();
  const fs::path next = file.string() + ".new";
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0755);
  WriteFile(next, std::string("SleepDisabled ") + (disabled ? "1" : "0") + "\nlowpowermode 0\n");
  ::chmod(next.c_str(), 0644);
  // The mode is set before the rename, so the file never appears under its final name with other
  // permissions.
  fs::rename(next, file);
}

std::optional<bool> Sandbox::SleepDisabled() {
  std::ifstream in(PmsetState());
  if (!in) return false;  // a missing file means 0
  std::string name, value;
  // Reads word pairs across line ends: "SleepDisabled 1" followed by "lowpowermode 0" returns true
  // at the first pair.
  while (in >> name >> value)
    if (name == "SleepDisabled") return value == "1";
  return false;
}

namespace {

// The hierarchy where an application launcher puts its units.
fs::path CgroupRoot() {
  if (fs::exists("/sys/fs/cgroup/cgroup.procs")) return "/sys/fs/cgroup";  // unified only
  if (fs::exists("/sys/fs/cgroup/unified/cgroup.procs")) return "/sys/fs/cgroup/unified";
  return "/sys/fs/cgroup/systemd";
}

}  // namespace

// The process starts first because its pid is part of the scope name: id "demo" with pid 4242
// gives "app-demo-4242.scope". Writing the pid to cgroup.procs is what moves it there.
AppProcess::AppProcess(const std::string& app_id, uid_t user) {
  base::testing::SpawnOptions options;
  options.user = user;
  proc_ = Proc::Spawn({"/usr/bin/sleep", "1000"}, options);
  cgroup_ =
      (CgroupRoot() / ("app-" + app_id + "-" + std::to_string(proc_.Pid()) + ".scope")).string();
  fs::create_directory(cgroup_);
  std::ofstream procs(cgroup_ + "/cgroup.procs");
  procs << proc_.Pid() << "\n";
  // Flushing makes the kernel's refusal of the move show up here as a stream error.
  if (!procs.flush()) throw std::runtime_error("cannot put the process into " + cgroup_);
}

AppProcess::~AppProcess() {
  proc_ = Proc();  // killed and reaped: the cgroup is empty
  std::error_code ignored;
  // Removes just the directory, as the kernel's control files cannot be deleted one by one; the
  // error code overload keeps the destructor from throwing.
  fs::remove(cgroup_, ignored);
}

char AppProcess::State() const {
  auto dir = base::ProcDir::Open(proc_.Pid());
  if (!dir.Ok()) return '?';
  auto st = dir->Status();
  return st.Ok() ? st->state : '?';
}

std::string UniqueAppId(const std::string& stem) {
  return stem + ".run" + std::to_string(::getpid());
}

// The condition is tested before the deadline, so a zero timeout still checks once, and with 50 ms
// a success at the check near 60 ms still counts.
bool Eventually(const std::function<bool()>& done, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace keepawake::daemon::testing
