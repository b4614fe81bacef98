/*
 * Lays out the files that stand for the daemon's machine, builds the JSON requests sent to it and
 * reads the session id out of its reply. ResetSandbox wipes everything first and sets the lid
 * through SetLid, which can also be called later to change it alone. The id that Session returns
 * is what ExtendRequest and EndRequest take.
 */
#include "bench/sandbox.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace bench {

namespace fs = std::filesystem;
using nlohmann::json;

RootThread* root = nullptr;

namespace {

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

void SetLid(const std::string& state) {
  const fs::path dir = fs::path(kSandbox) / "power/proc/acpi/button/lid/LID0";
  // Written beside the target and renamed over it, so a reader sees the old state or the new one,
  // never a half-written file.
  WriteFile(dir / "state.new", "state:      " + state + "\n");
  fs::rename(dir / "state.new", dir / "state");
}

void ResetSandbox(const std::string& shared) {
  fs::remove_all(kSandbox);
  fs::create_directories(kSandbox);
  ::chmod(kSandbox.c_str(), 0755);
  const fs::path power = fs::path(kSandbox) / "power";
  WriteFile(power / "sys/class/power_supply/AC/type", "Mains\n");
  WriteFile(power / "sys/class/power_supply/AC/online", "1\n");
  fs::create_directories(power / "sys/class/thermal");
  SetLid("open");
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
}

std::string StartRequest(const std::vector<std::string>& apps, int seconds) {
  return json{
      {"method", "start"},
      {"config", {{"seconds", seconds}, {"lowPowerFloor", 20}, {"endFloor", 10}, {"apps", apps}}}}
      .dump();
}

std::string ExtendRequest(const std::string& session, int seconds) {
  return json{{"method", "extend"}, {"sessionId", session}, {"seconds", seconds}}.dump();
}

std::string EndRequest(const std::string& session) {
  return json{{"method", "end"}, {"sessionId", session}}.dump();
}

std::string Session(const std::optional<std::string>& reply) {
  if (!reply) return "";
  json j = json::parse(*reply, nullptr, false);
  // Text that does not parse is no object and fails here. A missing "error" reads as "x", so only
  // an explicit empty one counts as success.
  if (!j.is_object() || j.value("error", "x") != "") {
    std::fprintf(stderr, "start failed: %s\n", reply->c_str());
    return "";
  }
  return j["status"].value("sessionId", "");
}

}  // namespace bench
