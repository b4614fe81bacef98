// Request decoding, dispatch with its push rules, and the exported entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/daemon/native_callback.h"
#include "keepawake/daemon/testing/notify_recorder.h"
#include "keepawake/engine/dispatch.h"
#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/engine/types_json.h"

namespace keepawake {
namespace {

using testing::EngineFixture;
using testing::Notifications;

TEST(DecodeRequest, AcceptsOneWellFormedRequest) {
  auto r = decodeDaemonRequest(
      R"({"method":"start","Config":{"seconds":600,"LOWPOWERFLOOR":30,"endFloor":10,)"
      R"("apps":["com.a.b"],"hotspot":true,"ssid":"x"},"sessionId":"s","seconds":5,)"
      R"("enabled":true,"scope":"ab","password":"pw","ssid":null})"
      "\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Method, "start");
  EXPECT_EQ(r->Config.Seconds, 600);
  EXPECT_EQ(r->Config.LowPowerFloor, 30);
  EXPECT_EQ(r->Config.Apps, std::vector<std::string>{"com.a.b"});
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->Seconds, 5);
  EXPECT_EQ(r->Password, "pw");

  std::string big = R"({"method":"status","sessionId":")";
  big += std::string(kMaxRequestBytes - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxRequestBytes);
  EXPECT_TRUE(decodeDaemonRequest(big).ok());
}

TEST(DecodeRequest, RefusesEverythingElseWithTheBareCode) {
  std::string tooBig = R"({"method":"status","sessionId":")";
  tooBig += std::string(kMaxRequestBytes - tooBig.size() - 1, 'a') + "\"}";
  const std::string refused[] = {
      "",
      tooBig,
      std::string(R"({"method":"status"})") + '\0',
      R"({"method":"status"}{"method":"status"})",
      R"({"method":"status"} x)",
      R"({"method":"status","bogus":1})",
      R"({"method":"start","config":{"seconds":60,"extra":true}})",
      R"({"method":"extend","seconds":"60"})",
      R"({"method":"extend","seconds":60.5})",
      R"({"method":"extend","seconds":9223372036854775808})",
      R"({"method":1})",
      R"({"method":"status")",
      R"(["status"])",
      "null",
      "\"status\"",
  };
  for (const std::string& text : refused) {
    auto r = decodeDaemonRequest(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "invalid-request") << text;
  }
}

class DispatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    AddProcess(1001, 1, testing::kOwnerUID);
    Build();
    Notifications().clear();
  }
  void TearDown() override { daemonEngine.store(nullptr); }

  StatusResult Dispatch(const Peer& who, const Request& req) {
    return dispatchDaemonRequest(engine.get(), who, callback, req);
  }
  static Request Req(std::string method, std::string session = "") {
    Request r;
    r.Method = std::move(method);
    r.SessionID = std::move(session);
    r.Config = testing::DefaultConfig();
    return r;
  }

  struct Push {
    Peer to;
    std::string error;
    Snapshot status;
  };
  std::vector<Push> pushes;
  StatusCallback callback = [this](const Peer& p, const base::Error& e, const Snapshot& s) {
    engine->LeasePeer();  // the engine's lock is not held during a push
    pushes.push_back({p, e.message(), s});
  };
};

TEST_F(DispatchTest, WithoutEngineEverythingIsUnavailable) {
  for (const char* m : {"status", "start", "end"}) {
    StatusResult r = dispatchDaemonRequest(nullptr, owner, callback, Req(m));
    EXPECT_EQ(r.error.message(), "daemon-unavailable");
    EXPECT_FALSE(r.status.Supported);
    EXPECT_EQ(r.status.Phase, Phase::kUnsupported);
    EXPECT_EQ(r.status.Reason, Reason::kDaemonUnavailable);
    EXPECT_EQ(r.status.Network, "");
  }
  EXPECT_TRUE(pushes.empty());
}

TEST_F(DispatchTest, StatusAdvancesRevisionByThreeAndNeverPushes) {
  StatusResult a = Dispatch(owner, Req("status"));
  StatusResult b = Dispatch(owner, Req("status"));
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.status.Revision, 2u);
  EXPECT_EQ(b.status.Revision, 5u);
  for (const char* m : {"Status", "stop"}) {
    StatusResult r = Dispatch(owner, Req(m));
    EXPECT_EQ(r.error.message(), "unsupported-operation");
    EXPECT_EQ(r.status.Phase, Phase::kOff);
  }
  EXPECT_TRUE(pushes.empty());
}

TEST_F(DispatchTest, PushRules) {
  StatusResult started = Dispatch(owner, Req("start"));
  ASSERT_FALSE(started.error);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].to, owner);
  EXPECT_TRUE(pushes[0].status.Owned);
  const std::string id = started.status.SessionID;

  // Refusals are not pushed.
  EXPECT_EQ(Dispatch(owner, Req("start")).error.message(), "lease-already-exists");
  EXPECT_EQ(Dispatch(owner, Req("end", "wrong")).error.message(), "stale-owner");
  EXPECT_EQ(pushes.size(), 1u);

  // Another process of the owner's user: the push describes the lease as the owner sees it.
  Request ext = Req("extend", id);
  ext.Seconds = 600;
  EXPECT_EQ(Dispatch(PeerOf(1001), ext).error.message(), "stale-owner");
  EXPECT_FALSE(Dispatch(owner, ext).error);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].to, owner);

  EXPECT_FALSE(Dispatch(owner, Req("end", id)).error);
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].status.Phase, Phase::kOff);
  EXPECT_EQ(pushes[2].status.Reason, Reason::kUserEnded);
}

TEST_F(DispatchTest, FailureIntoRecoveryIsPushed) {
  host->sleepTakesEffect = false;
  StatusResult r = Dispatch(owner, Req("start"));
  EXPECT_EQ(r.error.message(), "sleep-readback-mismatch");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].error, "sleep-readback-mismatch");
  EXPECT_EQ(pushes[0].status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(pushes[0].to, owner);
}

TEST_F(DispatchTest, ExportedEntryRepliesWithTheStatus) {
  daemonEngine.store(engine.get());
  const char* kWant =
      R"({"status":{"supported":true,"owned":false,"revision":%d,"phase":"off","reason":"",)"
      R"("sessionId":"","deadline":0,"remaining":0,"sleepManaged":false,"power":{"sleepDisabled":false,)"
      R"("lowPower":null,"percent":null,"battery":false,"charging":false,"thermal":0,"lidClosed":null},)"
      R"("apps":[],"network":"not-enabled"},"error":""})";
  // The status reply carries the engine's last stored reading; none yet.
  for (int rev : {2, 5}) {
    char* reply = quorGuardDispatch(R"({"method":"status"})", 501, 1000, owner.Start, 1);
    ASSERT_NE(reply, nullptr);
    char want[1024];
    std::snprintf(want, sizeof want, kWant, rev);
    EXPECT_STREQ(reply, want);
    std::free(reply);
  }

  char* bad = quorGuardDispatch("not json", 501, 1000, owner.Start, 1);
  auto parsed = ParseJson<Reply>(bad);
  std::free(bad);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Error, "invalid-request");
  EXPECT_EQ(parsed->Status.Phase, Phase::kOff);
  EXPECT_TRUE(parsed->Status.Supported);
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(DispatchTest, ExportedEntryWithoutEngine) {
  char* reply = quorGuardDispatch("{", 501, 1000, owner.Start, 1);
  const std::string text = reply;
  std::free(reply);
  EXPECT_NE(text.find(R"("supported":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("phase":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("apps":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("error":"invalid-request")"), std::string::npos);
  reply = quorGuardDispatch(R"({"method":"status"})", 501, 1000, owner.Start, 1);
  EXPECT_NE(std::string(reply).find(R"("error":"daemon-unavailable")"), std::string::npos);
  std::free(reply);
  reply = quorGuardDispatch(nullptr, 501, 1000, owner.Start, 1);
  EXPECT_NE(std::string(reply).find(R"("error":"invalid-request")"), std::string::npos);
  std::free(reply);
}

TEST_F(DispatchTest, ExportedEntryPreFlagAndPush) {
  daemonEngine.store(engine.get());
  const std::string start =
      R"({"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10}})";
  for (int pre : {2, -1, 0}) {
    char* reply = quorGuardDispatch(start.c_str(), 501, 1000, owner.Start, pre);
    EXPECT_NE(std::string(reply).find(R"("error":"untrusted-owner")"), std::string::npos) << pre;
    std::free(reply);
  }
  EXPECT_TRUE(Notifications().empty());
  char* reply = quorGuardDispatch(start.c_str(), 501, 1000, owner.Start, 1);
  auto parsed = ParseJson<Reply>(reply);
  std::free(reply);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Error, "");
  EXPECT_TRUE(parsed->Status.Owned);
  ASSERT_EQ(Notifications().size(), 1u);
  const testing::Notification& n = Notifications()[0];
  EXPECT_EQ(n.uid, 501u);
  EXPECT_EQ(n.pid, 1000);
  EXPECT_EQ(n.start, owner.Start);
  auto pushed = ParseJson<Reply>(n.json);
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(pushed->Status.SessionID, parsed->Status.SessionID);
  EXPECT_EQ(pushed->Status.Phase, Phase::kRunning);
}

}  // namespace
}  // namespace keepawake
