// The daemon's integration-test fixture: the sandboxed daemon as a root
// process and real clients as `nobody` over the local transport.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keepawake/daemon/daemon_test_support.h"

namespace keepawake::daemon::testing {

using namespace std::chrono_literals;

inline const std::string kStatus = R"({"method":"status"})";

inline std::string StartRequest(const std::vector<std::string>& apps = {}) {
  nlohmann::json req = {
      {"method", "start"},
      {"config", {{"seconds", 600}, {"lowPowerFloor", 20}, {"endFloor", 10}, {"apps", apps}}}};
  return req.dump();
}

inline std::string EndRequest(const std::string& session) {
  return nlohmann::json{{"method", "end"}, {"sessionId", session}}.dump();
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  int Code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs a program to its end.
inline Finished RunToEnd(const std::vector<std::string>& args,
                         std::optional<uid_t> user = std::nullopt) {
  Proc p = SpawnWithOutput(args, user);
  Finished f;
  while (auto line = p.ReadLine(20s)) f.out += *line + "\n";
  f.status = p.Wait(20s).value_or(-1);
  f.err = p.Errors();
  return f;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override { Sandbox::Reset(); }

  void StartDaemon(const char* program = GUARD_TEST_DAEMON) {
    daemon_ = SpawnWithOutput({program});
    ASSERT_TRUE(
        Eventually([] { return std::filesystem::exists(Sandbox::ServiceSocket(true)); }, 20s))
        << daemon_.Errors();
  }

  static Proc Client(std::vector<std::string> args, std::optional<uid_t> user = kNobody,
                     const char* program = GUARD_TEST_CLIENT) {
    args.insert(args.begin(), program);
    return SpawnWithOutput(args, user);
  }

  // One request from a fresh client; its reply, or a discarded value.
  static nlohmann::json Ask(const std::string& request, std::vector<std::string> flags = {},
                            std::optional<uid_t> user = kNobody,
                            const char* program = GUARD_TEST_CLIENT) {
    flags.push_back(request);
    Proc c = Client(flags, user, program);
    auto line = c.ReadUntil(IsReply, 10s);
    return line ? Payload(*line) : nlohmann::json(nlohmann::json::value_t::discarded);
  }

  // A connection that never sends a request: it keeps the zero identity and
  // so receives the pushes addressed to no one in particular.
  static Proc Holder() {
    Proc h = Client({"--hold", "none"});
    EXPECT_TRUE(h.ReadUntil(IsReply, 10s));
    return h;
  }

  // Starts a lease from `owner` (a --stdin client); its session id.
  static std::string StartLease(Proc& owner, const std::vector<std::string>& apps = {}) {
    owner.WriteLine(StartRequest(apps));
    auto line = owner.ReadUntil(IsReply, 15s);
    if (!line) return "";
    nlohmann::json reply = Payload(*line);
    EXPECT_EQ(reply["error"], "") << *line;
    EXPECT_EQ(reply["status"]["phase"], "running") << *line;
    EXPECT_EQ(reply["status"]["owned"], true) << *line;
    return reply["status"]["sessionId"].get<std::string>();
  }

  // The next push whose status matches, within `timeout`.
  static std::optional<nlohmann::json> PushWhere(
      Proc& p, const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout) {
    auto line = p.ReadUntil(
        [&](const std::string& l) { return IsPush(l) && match(Payload(l)["status"]); }, timeout);
    if (!line) return std::nullopt;
    return Payload(*line);
  }

  Proc daemon_;
};

}  // namespace keepawake::daemon::testing
