// guard: the keep-awake daemon. Without arguments it serves for the rest of
// its life; with one of three options it prints one piece of information, and
// --help prints its usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "buildidentity/identity.h"
#include "internal/filelock/filelock.h"
#include "keepawake/daemon/build_hooks.h"
#include "keepawake/daemon/engine_callbacks.h"
#include "keepawake/daemon/service.h"
#include "keepawake/daemon/stop.h"
#include "keepawake/engine/engine.h"
#include "keepawake/engine/lease_log.h"
#include "keepawake/host/journal.h"
#include "keepawake/host/native_host.h"
#include "keepawake/host/probes.h"
#include "keepawake/protocol/records_json.h"
#include "keepawake/protocol/settings.h"

namespace keepawake::daemon {
namespace {

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr std::string_view kOwnerLock = "owner.lock";

constexpr std::string_view kUsage =
    "usage: guard [--version | --build-identity | --inspect | --help]\n"
    "Without an argument guard is the keep-awake daemon; the service manager runs it as root\n"
    "(systemctl start guard). It serves only when it is signed and the only one.\n"
    "  --version         print the version\n"
    "  --build-identity  print the build identity record (JSON)\n"
    "  --inspect         print the power state once (JSON)\n"
    "  --help            print this text";

base::Error Print(const std::string& line) {
  if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 ||
      std::fflush(stdout) != 0)
    return base::Error::New("write standard output failed");
  return {};
}

base::Error Inspect() {
  host::NativeHost host;
  base::Result<Power> power = host.Power();
  if (!power.Ok()) return power.Error();
  return Print(ToJson(*power));
}

// The refusal names what is missing.
base::Error NotEligible() {
  std::string why = ::geteuid() != 0
                        ? "not running as root"
                        : "the program carries no valid signature with a team (a build without "
                          "GUARD_SIGN_TEAM, or a file that root does not own alone)";
  return base::Error::New("signed-root-daemon-required: " + why);
}

// Becomes the daemon; returns only with the error that ended it.
base::Error Daemon() {
  // Before any other thread exists, so that none of them takes the signals.
  StopTarget& stop = HandleStopSignals();
  if (!host::DaemonEligible()) return NotEligible();
  const std::string state_dir(settings::StateDir());

  auto journal = host::OpenJournal(state_dir);
  if (!journal.Ok())
    return base::Wrap("state directory " + state_dir + " refused: ", journal.Error());
  std::shared_ptr<host::DiskJournal> disk = std::move(*journal);

  // A second daemon stops here instead of touching the journal.
  const std::string lock_path = state_dir + "/" + std::string(kOwnerLock);
  auto lock = filelock::Acquire(base::Context::WithTimeout(kLockWait), lock_path);
  if (!lock.Ok()) {
    (void)disk->Close();
    if (lock.Error().Is(base::ErrDeadlineExceeded()))
      return base::Wrap("another guard is running: " + lock_path + " stayed locked for 10 s: ",
                        lock.Error());
    return base::Wrap("owner lock " + lock_path + ": ", lock.Error());
  }

  host::NativeHostOptions host;
  host.log = engine::LogLine;  // why a lease was refused or could not end
  host.system_bus = std::string(settings::SystemBus());
  std::shared_ptr<engine::Journal> journal_of_engine = disk;
  AdaptForBuild(host, journal_of_engine);
  auto engine = engine::Engine::NewEngine(std::make_shared<host::NativeHost>(host),
                                          journal_of_engine, nullptr);
  if (!engine.Ok()) {
    // The journal's failure is the one to report; the exit releases both anyway.
    (void)lock->Close();
    (void)disk->Close();
    return base::Wrap("journal " + state_dir + " unreadable: ", engine.Error());
  }
  // Lives until the process exits: its threads may still call into it then.
  static auto* service = new Service();
  stop.Arm(engine->get(), service);
  base::Error err = ServeDaemon(std::move(*engine), *service);
  // The service's outcome is the one to report; the exit releases both anyway.
  (void)lock->Close();
  (void)disk->Close();
  return err;
}

base::Error Run(const std::vector<std::string_view>& args) {
  if (args.empty()) return Daemon();
  if (args.size() == 1) {
    if (args[0] == "--version") return Print(std::string(daemonVersion()));
    if (args[0] == "--build-identity")
      return Print(buildidentity::ToJSON(buildidentity::Snapshot(daemonVersion())));
    if (args[0] == "--inspect") return Inspect();
    if (args[0] == "--help") return Print(std::string(kUsage));
  }
  return base::Error::New("signed-root-daemon-required");
}

}  // namespace
}  // namespace keepawake::daemon

int main(int argc, char** argv) {
  base::Error err;
  try {
    err = keepawake::daemon::Run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    err = base::Error::New(e.what());
  }
  if (err.Ok()) return 0;
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
