// guard: the keep-awake daemon. Without arguments it serves for the rest of
// its life; with one of three options it prints one piece of information.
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
#include "keepawake/engine/engine.h"
#include "keepawake/host/journal.h"
#include "keepawake/host/guard_native.h"
#include "keepawake/host/native_host.h"
#include "keepawake/daemon/service_callbacks.h"
#include "keepawake/protocol/settings.h"
#include "keepawake/engine/types_json.h"

namespace {

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr std::string_view kOwnerLock = "owner.lock";

base::Error Print(const std::string& line) {
  if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 ||
      std::fflush(stdout) != 0)
    return base::Error::New("write standard output failed");
  return {};
}

base::Error Inspect() {
  keepawake::NativeHost host;
  base::Result<keepawake::Power> power = host.Power();
  if (!power) return power.error();
  return Print(keepawake::ToJson(*power));
}

// Becomes the daemon; returns only with the error that ended it.
base::Error Daemon() {
  if (quorGuardDaemonEligible() != 1) return base::Error::New("signed-root-daemon-required");
  const std::string stateDir(keepawake::settings::StateDir());

  auto journal = keepawake::OpenJournal(stateDir);
  if (!journal) return journal.error();
  std::shared_ptr<keepawake::DiskJournal> disk = std::move(*journal);

  // A second daemon stops here instead of touching the journal.
  auto lock = filelock::Acquire(base::Context::WithTimeout(kLockWait),
                                stateDir + "/" + std::string(kOwnerLock));
  if (!lock) {
    (void)disk->Close();
    return lock.error();
  }

  auto engine = keepawake::Engine::NewEngine(std::make_shared<keepawake::NativeHost>(), disk, nullptr);
  base::Error err = engine ? keepawake::ServeDaemon(std::move(*engine)) : engine.error();
  (void)lock->Close();
  (void)disk->Close();
  return err;
}

base::Error Run(const std::vector<std::string_view>& args) {
  if (args.empty()) return Daemon();
  if (args.size() == 1) {
    if (args[0] == "--version") return Print(std::string(keepawake::daemonVersion()));
    if (args[0] == "--build-identity")
      return Print(buildidentity::ToJSON(buildidentity::Snapshot(keepawake::daemonVersion())));
    if (args[0] == "--inspect") return Inspect();
  }
  return base::Error::New("signed-root-daemon-required");
}

}  // namespace

int main(int argc, char** argv) {
  base::Error err;
  try {
    err = Run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    err = base::Error::New(e.what());
  }
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}
