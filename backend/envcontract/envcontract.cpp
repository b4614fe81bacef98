#include "envcontract/envcontract.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/quote.h"
#include "bindingsafe/held.h"
#include "envcontract/telemetry.h"

extern char** environ;

namespace envcontract {

namespace {

constexpr std::array<std::string_view, 8> kLanes = {kKernelSidecar, kNodeBridge, kSpindleInstall,
                                                    kSpindleRun,    kManagedCli, kGitTool,
                                                    kHostMutation,  kSystemProbe};

using LaneSet = std::uint32_t;
constexpr LaneSet Bit(std::string_view lane) {
  for (std::size_t i = 0; i < kLanes.size(); ++i)
    if (kLanes[i] == lane) return LaneSet{1} << i;
  return 0;
}
constexpr LaneSet kAllLanes = (LaneSet{1} << kLanes.size()) - 1;

struct conflictKey {
  std::string_view key;
  LaneSet lanes;
};

constexpr LaneSet kGit = Bit(kGitTool);
constexpr std::array<conflictKey, 12> kRoster = {{
    {"NODE_OPTIONS", Bit(kNodeBridge) | Bit(kSpindleInstall) | Bit(kSpindleRun) | Bit(kManagedCli) |
                         Bit(kHostMutation)},
    {"NODE_EXTRA_CA_CERTS", 0},
    {"NPM_CONFIG_REGISTRY", 0},
    {"npm_config_registry", 0},
    {"NPM_CONFIG_USERCONFIG", 0},
    {"npm_config_proxy", 0},
    {"GIT_DIR", kGit},
    {"GIT_WORK_TREE", kGit},
    {"GIT_INDEX_FILE", kGit},
    {"GIT_OBJECT_DIRECTORY", kGit},
    {"GIT_COMMON_DIR", kGit},
    {"GIT_ALTERNATE_OBJECT_DIRECTORIES", kGit},
}};

struct conflictPrefix {
  std::string_view prefix;
  LaneSet lanes;
};
constexpr std::array<conflictPrefix, 1> kConflictPrefixes = {{{"OPENCLAW_", kAllLanes}}};

constexpr std::array<std::string_view, 2> kObservePrefixes = {"NPM_CONFIG_", "npm_config_"};
constexpr std::array<std::string_view, 1> releasableKeys = {"NODE_OPTIONS"};

constexpr std::string_view kAllowVariable = "QUOR_ENV_ALLOW";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

const conflictKey* RosterKey(std::string_view key) {
  for (const conflictKey& k : kRoster)
    if (k.key == key) return &k;
  return nullptr;
}

// The conflict prefix that the upper-case key begins with, if any.
const conflictPrefix* PrefixOf(const std::string& upper_key) {
  for (const conflictPrefix& p : kConflictPrefixes)
    if (upper_key.starts_with(p.prefix)) return &p;
  return nullptr;
}

bool IsReleasable(std::string_view key) {
  for (std::string_view k : releasableKeys)
    if (k == key) return true;
  return false;
}

[[noreturn]] void UnregisteredLane(std::string_view lane) {
  std::string message = "envcontract: unregistered lane " + base::Quote(lane) +
                        " — the lane set is closed (EE-P3); register the lane in "
                        "backend/envcontract before spawning with it\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

std::mutex& ProviderMutex() {
  static std::mutex mu;
  return mu;
}
AllowProvider& settingsAllowProvider() {
  static AllowProvider provider;
  return provider;
}

std::vector<std::string> SettingsAllowItems() {
  bindingsafe::Held held = bindingsafe::Hold(ProviderMutex());
  AllowProvider provider = settingsAllowProvider();
  held.Unlock();  // the provider may take its own locks
  if (!provider) return {};
  return provider();
}

void ReleaseItem(std::string_view item, std::string_view refusal, std::string_view lane,
                 std::set<std::string>& released) {
  item = TrimSpace(item);
  if (item.empty()) return;
  if (const conflictKey* k = RosterKey(item)) {
    if (IsReleasable(k->key))
      released.emplace(k->key);
    else
      recordTelemetry(refusal, lane, k->key);
    return;
  }
  std::string upper = Upper(item);
  if (PrefixOf(upper)) recordTelemetry(refusal, lane, upper);
}

std::set<std::string> ReleasedSet(std::string_view lane, const Env& base) {
  std::set<std::string> released;
  for (const std::string& item : SettingsAllowItems())
    ReleaseItem(item, "env_key_settings_allow_refused", lane, released);
  std::optional<std::string_view> allow = effectiveValueForPlatform(base, kAllowVariable);
  if (allow && !allow->empty()) {
    std::string_view rest = *allow;
    while (true) {
      std::size_t comma = rest.find(',');
      ReleaseItem(rest.substr(0, comma), "env_key_allow_refused", lane, released);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return released;
}

bool NonEmpty(const Env& env, std::string_view key) {
  std::optional<std::string_view> v = effectiveValueForPlatform(env, key);
  return v && !v->empty();
}

void observePresentRosterKeys(std::string_view lane, LaneSet bit, const Env& kept) {
  std::set<std::string> observed;
  for (const conflictKey& k : kRoster) {
    if (k.lanes & bit) continue;
    if (observed.count(std::string(k.key)) || !NonEmpty(kept, k.key)) continue;
    observed.emplace(k.key);
    recordTelemetry("env_key_observed", lane, k.key);
  }
  for (const std::string& entry : kept) {
    KV kv = SplitKV(entry);
    if (!kv.has_key || kv.value.empty()) continue;
    std::string upper = Upper(kv.key);
    if (const conflictPrefix* p = PrefixOf(upper)) {
      if (!(p->lanes & bit) && observed.insert(upper).second)
        recordTelemetry("env_key_observed", lane, upper);
      continue;
    }
    bool observable = false;
    for (std::string_view prefix : kObservePrefixes) observable |= kv.key.starts_with(prefix);
    if (observable && !observed.count(upper) && !RosterKey(kv.key) && NonEmpty(kept, kv.key)) {
      observed.insert(upper);
      recordTelemetry("env_key_observed", lane, upper);
    }
  }
}

void AddOnce(std::vector<std::string>& list, std::string_view key) {
  for (const std::string& k : list)
    if (k == key) return;
  list.emplace_back(key);
}

}  // namespace

BuildReport BuildWithReport(std::string_view lane, const Env& base) {
  const LaneSet bit = Bit(lane);
  if (bit == 0) UnregisteredLane(lane);
  const std::set<std::string> released = ReleasedSet(lane, base);

  BuildReport report;
  for (const std::string& entry : base) {
    KV kv = SplitKV(entry);
    if (!kv.has_key) {
      report.env.push_back(entry);
      continue;
    }
    std::string upper = Upper(kv.key);
    if (const conflictPrefix* p = PrefixOf(upper); p && (p->lanes & bit)) {
      recordTelemetry("env_key_stripped", lane, upper);
      AddOnce(report.stripped, upper);
      continue;
    }
    if (const conflictKey* k = RosterKey(kv.key); k && (k->lanes & bit)) {
      if (released.count(std::string(k->key))) {
        recordTelemetry("env_key_allowed", lane, k->key);
        report.env.push_back(entry);
      } else {
        recordTelemetry("env_key_stripped", lane, k->key);
        AddOnce(report.stripped, k->key);
      }
      continue;
    }
    report.env.push_back(entry);
  }
  observePresentRosterKeys(lane, bit, report.env);
  return report;
}

Env Build(std::string_view lane, const Env& base) { return BuildWithReport(lane, base).env; }

KV SplitKV(std::string_view entry) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return {entry.substr(0, eq), entry.substr(eq + 1), true};
}

std::optional<std::string_view> effectiveValueForPlatform(const Env& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    KV kv = SplitKV(*it);
    if (kv.has_key && kv.key == key) return kv.value;
  }
  return std::nullopt;
}

void SetSettingsAllowProvider(AllowProvider provider) {
  bindingsafe::Held held = bindingsafe::Hold(ProviderMutex());
  settingsAllowProvider() = std::move(provider);
}

Env CurrentEnviron() {
  Env env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace envcontract
