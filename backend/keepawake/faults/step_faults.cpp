// The crash-injection build's daemon: it dies, when the control file arms
// it, on either side of each step with which it stops or continues an
// application's process. Those steps are
//   save-pause-entry      the journal write that announces a process to stop
//   signal-stop           the stop itself
//   save-pause-confirmed  the journal write that confirms the stop
//   signal-continue       continuing a stopped process
//   save-resume           the journal write that drops the continued ones
// The journal writes are told apart by what they change in the list of
// stopped processes, so the engine needs no knowledge of this build.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keepawake/daemon/build_hooks.h"
#include "keepawake/faults/fault_point.h"

namespace keepawake::faults {
namespace {

// Dies before `step` when armed so, else runs it and dies after it when armed.
template <typename F>
auto AtStep(const std::string& step, F&& run) {
  const std::optional<faults::Armed> armed = faults::ArmedFor(step);
  if (armed && armed->before) faults::Fire(*armed);
  auto result = std::forward<F>(run)();
  if (armed) faults::Fire(*armed);
  return result;
}

// The machine's probes, with the kill points around each stop and continue.
class StepProbes final : public host::MachineProbes {
 public:
  host::SignalOutcome Signal(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                             std::string_view executable, bool stop) override {
    return AtStep(stop ? "signal-stop" : "signal-continue", [&] {
      return host::MachineProbes::Signal(pid, parent, uid, start, executable, stop);
    });
  }
};

// The step a journal write makes, from the stopped processes recorded before
// and after it; none for writes that leave that list alone.
std::optional<std::string> StepOf(const std::vector<Process>& before,
                                  const std::vector<Process>& after) {
  if (after.size() == before.size() + 1 && !after.back().Stopped) return "save-pause-entry";
  if (!after.empty() && after.size() == before.size() && after.back().Stopped &&
      !before.back().Stopped)
    return "save-pause-confirmed";
  if (after.size() < before.size()) return "save-resume";
  return std::nullopt;
}

class StepJournal final : public engine::Journal {
 public:
  explicit StepJournal(std::shared_ptr<engine::Journal> inner) : inner_(std::move(inner)) {}

  base::Result<std::optional<engine::Lease>> Load() override {
    base::Result<std::optional<engine::Lease>> lease = inner_->Load();
    if (lease.Ok()) frozen_ = *lease ? (*lease)->Frozen : std::vector<Process>{};
    return lease;
  }

  // The engine saves under its own lock: calls never overlap.
  base::Error Save(const std::optional<engine::Lease>& lease) override {
    std::vector<Process> next = lease ? lease->Frozen : std::vector<Process>{};
    std::optional<std::string> step = StepOf(frozen_, next);
    base::Error err =
        step ? AtStep(*step, [&] { return inner_->Save(lease); }) : inner_->Save(lease);
    if (err.Ok()) frozen_ = std::move(next);
    return err;
  }

 private:
  const std::shared_ptr<engine::Journal> inner_;
  std::vector<Process> frozen_;
};

}  // namespace
}  // namespace keepawake::faults

namespace keepawake::daemon {

void AdaptForBuild(host::NativeHostOptions& host, std::shared_ptr<engine::Journal>& journal) {
  host.probes = std::make_shared<faults::StepProbes>();
  journal = std::make_shared<faults::StepJournal>(std::move(journal));
}

}  // namespace keepawake::daemon
