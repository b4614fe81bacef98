/*
 * Plays the machine for engine tests. Every operation except Inhibit and Uninhibit passes through
 * Enter, which records the call, runs the hook and takes the next queued failure, before it reads
 * or changes the model. A change made by the hook is therefore visible to the very call that
 * triggered it.
 */
#include "keepawake/engine/testing/fake_host.h"

namespace keepawake::engine::testing {

Process* Machine::Find(std::int64_t pid) {
  for (Process& p : processes)
    if (p.PID == pid) return &p;
  return nullptr;
}

void FakeHost::FailNext(const std::string& op, base::Error err) {
  failures_[op].push_back(std::move(err));
}

int FakeHost::Count(std::string_view prefix) const {
  int n = 0;
  for (const std::string& c : calls)
    if (c.starts_with(prefix)) ++n;
  return n;
}

// The call is recorded even when it fails. The hook runs before the queue is looked up, so it can
// queue a failure for this same call. An empty error uses up its place in the queue: queued ahead
// of a real one, it lets the first call through and the second fails.
base::Error FakeHost::Enter(const std::string& op, const std::string& record) {
  calls.push_back(record);
  if (on_call) on_call(op);
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return {};
  base::Error err = it->second.front();
  it->second.pop_front();
  return err;
}

base::Result<std::string> FakeHost::BootID() {
  if (base::Error err = Enter("BootID", "BootID"); !err.Ok()) return err;
  return machine.boot;
}

bool FakeHost::PeerAlive(const Peer& peer) {
  // Recorded only: the question has no error to answer with.
  (void)Enter("PeerAlive", "PeerAlive " + std::to_string(peer.PID));
  // Pre is not compared; pid, UID and start time identify the process, so a reused pid with
  // another start does not count as alive.
  for (const Process& p : machine.processes)
    if (p.PID == peer.PID && p.UID == peer.UID && p.Start == peer.Start) return true;
  return false;
}

base::Result<keepawake::Power> FakeHost::Power() {
  if (base::Error err = Enter("Power", "Power"); !err.Ok()) return err;
  return machine.power;
}

base::Result<std::vector<Process>> FakeHost::Processes() {
  if (base::Error err = Enter("Processes", "Processes"); !err.Ok()) return err;
  return machine.processes;
}

base::Error FakeHost::SetLowPower(bool on) {
  if (base::Error err = Enter("SetLowPower", on ? "SetLowPower 1" : "SetLowPower 0"); !err.Ok())
    return err;
  if (low_power_takes_effect) machine.power.LowPower = on;
  return {};
}

base::Error FakeHost::SetSleep(bool disabled) {
  if (base::Error err = Enter("SetSleep", disabled ? "SetSleep 1" : "SetSleep 0"); !err.Ok())
    return err;
  if (sleep_takes_effect) machine.power.SleepDisabled = disabled;
  return {};
}

base::Error FakeHost::Signal(const Process& process, bool stop) {
  const std::string record =
      std::string(stop ? "Signal stop " : "Signal cont ") + std::to_string(process.PID);
  if (base::Error err = Enter("Signal", record); !err.Ok()) return err;
  // The pid alone is not enough: UID, start time and parent must still match the caller's copy. A
  // process that was replaced or given a new parent is refused, and its Stopped flag stays as it
  // was.
  Process* live = machine.Find(process.PID);
  if (!live || live->UID != process.UID || live->Start != process.Start ||
      live->Parent != process.Parent)
    return base::Error::New("process-signal-unverified");
  live->Stopped = stop;
  return {};
}

void FakeHost::InvalidatePower() {
  (void)Enter("InvalidatePower", "InvalidatePower");
}  // recorded only

base::Result<bool> FakeHost::DockerIdle(const Peer&) {
  if (base::Error err = Enter("DockerIdle", "DockerIdle"); !err.Ok()) return err;
  return docker_idle;
}

void FakeHost::Inhibit(const Peer& owner, std::int64_t deadline) {
  ++inhibits;
  // This looks at the modelled power state, not at past calls, so a SetSleep that succeeded
  // without taking effect still makes the inhibit count as early.
  if (!machine.power.SleepDisabled) ++early_inhibits;
  machine.inhibition = Inhibition{owner, deadline};
}

void FakeHost::Uninhibit() { machine.inhibition.reset(); }

}  // namespace keepawake::engine::testing
