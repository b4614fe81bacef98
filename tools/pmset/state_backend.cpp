/*
 * Answers each back end call from the state file alone: a read loads it afresh, and a change goes
 * through Update with a lambda that sets one field and so keeps the other, with nothing cached
 * between calls.
 */
#include "backend.h"
#include "state.h"

namespace pmset {

namespace {

class StateBackend : public Backend {
 public:
  explicit StateBackend(std::string path) : path_(std::move(path)) {}

  base::Result<bool> SleepDisabled() override {
    base::Result<Settings> s = Load(path_);
    if (!s.Ok()) return s.Error();
    return s->sleep_disabled;
  }
  base::Result<std::optional<bool>> LowPower() override {
    base::Result<Settings> s = Load(path_);
    if (!s.Ok()) return s.Error();
    // Load gives a missing line as false, so this optional always has a value.
    return std::optional<bool>(s->battery_low_power);
  }
  base::Error SetSleepDisabled(bool disabled) override {
    return Update(path_, [&](Settings& s) { s.sleep_disabled = disabled; });
  }
  base::Error SetLowPower(bool on) override {
    return Update(path_, [&](Settings& s) { s.battery_low_power = on; });
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<Backend> NewStateBackend(std::string path) {
  return std::make_unique<StateBackend>(std::move(path));
}

}  // namespace pmset
