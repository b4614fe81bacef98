// A scriptable machine for engine tests: readings come from a small model
// that the host's changes act on, failures can be queued per operation, and
// every call is recorded in order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/engine/host.h"

namespace keepawake::engine::testing {

// What the host shows as keeping the machine awake (Host::Inhibit).
struct Inhibition {
  Peer owner;
  std::int64_t deadline = 0;
  bool operator==(const Inhibition&) const = default;
};

struct Machine {
  std::string boot = "boot-1";
  Power power;
  std::vector<Process> processes;
  std::optional<Inhibition> inhibition;

  Process* Find(std::int64_t pid);
};

class FakeHost : public Host {
 public:
  Machine machine;
  // Every call but the inhibitor's, which only counts its own (below).
  std::vector<std::string> calls;
  int inhibits = 0;
  // Inhibit calls made while the machine's sleep was not disabled.
  int early_inhibits = 0;
  // Called with the operation's name before it acts: changes the machine
  // in the middle of an engine operation.
  std::function<void(const std::string& op)> on_call;
  // When false, the command succeeds but the machine does not change.
  bool sleep_takes_effect = true;
  bool low_power_takes_effect = true;
  base::Result<bool> docker_idle = true;

  // The next call of `op` fails with `err`; an empty error queues a success,
  // so later calls can be scripted.
  void FailNext(const std::string& op, base::Error err = base::Error::New("host failure"));
  // How many recorded calls begin with `prefix`.
  int Count(std::string_view prefix) const;

  base::Result<std::string> BootID() override;
  bool PeerAlive(const Peer& peer) override;
  base::Result<keepawake::Power> Power() override;
  base::Result<std::vector<Process>> Processes() override;
  base::Error SetLowPower(bool on) override;
  base::Error SetSleep(bool disabled) override;
  base::Error Signal(const Process& process, bool stop) override;
  void InvalidatePower() override;
  base::Result<bool> DockerIdle(const Peer& peer) override;
  void Inhibit(const Peer& owner, std::int64_t deadline) override;
  void Uninhibit() override;

 private:
  base::Error Enter(const std::string& op, const std::string& record);
  std::map<std::string, std::deque<base::Error>> failures_;
};

// The same machine without the optional operations: the Host defaults.
class PlainHost : public Host {
 public:
  explicit PlainHost(std::shared_ptr<FakeHost> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> BootID() override { return inner_->BootID(); }
  bool PeerAlive(const Peer& peer) override { return inner_->PeerAlive(peer); }
  base::Result<keepawake::Power> Power() override { return inner_->Power(); }
  base::Result<std::vector<Process>> Processes() override { return inner_->Processes(); }
  base::Error SetLowPower(bool on) override { return inner_->SetLowPower(on); }
  base::Error SetSleep(bool disabled) override { return inner_->SetSleep(disabled); }
  base::Error Signal(const Process& p, bool stop) override { return inner_->Signal(p, stop); }

 private:
  std::shared_ptr<FakeHost> inner_;
};

}  // namespace keepawake::engine::testing
