// Request decoding, dispatch with its push rules, and the exported entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "keepawake/daemon/engine_callbacks.h"
#include "keepawake/daemon/testing/recording_push.h"
#include "keepawake/engine/dispatch.h"
#include "keepawake/engine/testing/engine_fixture.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::daemon {
namespace {

using engine::testing::EngineFixture;

TEST(DecodeRequest, AcceptsOneWellFormedRequest) {
  // Key names match without regard to case, so "Config" and "LOWPOWERFLOOR" still fill Config and
  // LowPowerFloor. The null for ssid and the newline after the object are accepted too.
  auto r = engine::decodeDaemonRequest(
      R"({"method":"start","Config":{"seconds":600,"LOWPOWERFLOOR":30,"endFloor":10,)"
      R"("apps":["com.a.b"],"hotspot":true,"ssid":"x"},"sessionId":"s","seconds":5,)"
      R"("enabled":true,"scope":"ab","password":"pw","ssid":null})"
      "\n");
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_EQ(r->Method, "start");
  EXPECT_EQ(r->Config.Seconds, 600);
  EXPECT_EQ(r->Config.LowPowerFloor, 30);
  EXPECT_EQ(r->Config.Apps, std::vector<std::string>{"com.a.b"});
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->Seconds, 5);
  EXPECT_EQ(r->Password, "pw");

  std::string big = R"({"method":"status","sessionId":")";
  // The filler leaves room for the two closing characters. The opening text is 32 bytes, so 32 +
  // (kMaxRequestBytes - 34) + 2 gives exactly the limit, which must still be accepted.
  big += std::string(kMaxRequestBytes - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxRequestBytes);
  EXPECT_TRUE(engine::decodeDaemonRequest(big).Ok());
}

TEST(DecodeRequest, PlainStatusIsWhatTheParserMakesOfIt) {
  // The plain text is decoded once and kept; any other spelling is parsed.
  auto plain = engine::decodeDaemonRequest(R"({"method":"status"})");
  // The added spaces and the newline make this differ from the plain text byte for byte, so it
  // takes the parser's path. Comparing whole requests below catches any field in which the kept
  // copy and a parsed one drift apart.
  auto parsed = engine::decodeDaemonRequest(" {\"method\" : \"status\"}\n");
  ASSERT_TRUE(plain.Ok());
  ASSERT_TRUE(parsed.Ok());
  EXPECT_EQ(*plain, *parsed);
  EXPECT_EQ(plain->Method, "status");
}

TEST(DecodeRequest, RefusesEverythingElseWithTheBareCode) {
  std::string too_big = R"({"method":"status","sessionId":")";
  // Subtracting one instead of two makes this text a single byte longer than the limit, just past
  // the largest request accepted above.
  too_big += std::string(kMaxRequestBytes - too_big.size() - 1, 'a') + "\"}";
  // Each entry breaks one rule: size, trailing bytes, a second object, an unknown key at either
  // level, a value of the wrong type, an unfinished object or a top level that is no object. The
  // NUL is appended as a character because std::string counts it, whereas a newline in that place
  // is allowed. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const std::string refused[] = {
      "",
      too_big,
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
    auto r = engine::decodeDaemonRequest(text);
    ASSERT_FALSE(r.Ok()) << text;
    EXPECT_EQ(r.Error().Message(), "invalid-request") << text;
  }
}

// Calls the dispatcher with ready-made requests, so decoding plays no part, and collects what it
// pushes in pushes_. The tests that need the JSON text go through EngineCallbacks instead.
class DispatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A second process of the owner's user, so that PushRules can tell a wrong process from a
    // wrong user.
    AddProcess(1001, 1, engine::testing::kOwnerUID);
    Build();
  }

  engine::StatusResult Dispatch(const engine::Peer& who, const Request& req) {
    return engine::dispatchDaemonRequest(engine_.get(), who, callback_, req);
  }
  static Request Req(std::string method, std::string session = "") {
    Request r;
    r.Method = std::move(method);
    r.SessionID = std::move(session);
    r.Config = engine::testing::DefaultConfig();
    return r;
  }

  // Holds copies, because the callback gets its arguments by reference and the tests look at them
  // after the dispatch has returned.
  struct Push {
    engine::Peer to;
    std::string error;
    Snapshot status;
  };
  std::vector<Push> pushes_;
  engine::StatusCallback callback_ = [this](const engine::Peer& p, const base::Error& e,
                                            const Snapshot& s) {
    engine_->LeasePeer();  // the engine's lock is not held during a push
    pushes_.push_back({p, e.Message(), s});
  };
};

TEST_F(DispatchTest, WithoutEngineEverythingIsUnavailable) {
  // A missing engine gives the same answer whatever the method, and start is neither refused for
  // its own reasons nor pushed.
  for (const char* m : {"status", "start", "end"}) {
    engine::StatusResult r = engine::dispatchDaemonRequest(nullptr, owner_, callback_, Req(m));
    EXPECT_EQ(r.error.Message(), "daemon-unavailable");
    EXPECT_FALSE(r.status.Supported);
    EXPECT_EQ(r.status.Phase, Phase::kUnsupported);
    EXPECT_EQ(r.status.Reason, Reason::kDaemonUnavailable);
    EXPECT_EQ(r.status.Network, "");
  }
  EXPECT_TRUE(pushes_.empty());
}

TEST_F(DispatchTest, StatusAdvancesRevisionByThreeAndNeverPushes) {
  engine::StatusResult a = Dispatch(owner_, Req("status"));
  engine::StatusResult b = Dispatch(owner_, Req("status"));
  EXPECT_TRUE(a.error.Ok());
  EXPECT_EQ(a.status.Revision, 2u);
  // The first status reply carries revision 2 and the next one 2 + 3 = 5, so even plain status
  // requests move the revision on.
  EXPECT_EQ(b.status.Revision, 5u);
  // Method names are case-sensitive, unlike the keys of the JSON text: "Status" is as unknown as
  // "stop". The error still comes with the engine's current status.
  for (const char* m : {"Status", "stop"}) {
    engine::StatusResult r = Dispatch(owner_, Req(m));
    EXPECT_EQ(r.error.Message(), "unsupported-operation");
    EXPECT_EQ(r.status.Phase, Phase::kOff);
  }
  EXPECT_TRUE(pushes_.empty());
}

TEST_F(DispatchTest, PushRules) {
  engine::StatusResult started = Dispatch(owner_, Req("start"));
  ASSERT_TRUE(started.error.Ok());
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].to, owner_);
  EXPECT_TRUE(pushes_[0].status.Owned);
  // Later requests must name this session; the owner itself is refused when it sends another one.
  const std::string id = started.status.SessionID;

  // Refusals are not pushed.
  EXPECT_EQ(Dispatch(owner_, Req("start")).error.Message(), "lease-already-exists");
  EXPECT_EQ(Dispatch(owner_, Req("end", "wrong")).error.Message(), "stale-owner");
  EXPECT_EQ(pushes_.size(), 1u);

  // Another process of the owner's user: the push describes the lease as the owner sees it.
  Request ext = Req("extend", id);
  ext.Seconds = 600;
  // The session id is right here and only the process differs, so knowing the id is not enough to
  // extend a lease.
  EXPECT_EQ(Dispatch(PeerOf(1001), ext).error.Message(), "stale-owner");
  EXPECT_TRUE(Dispatch(owner_, ext).error.Ok());
  // One push came from the start and one from the owner's extend; the refused extend in between
  // added none.
  ASSERT_EQ(pushes_.size(), 2u);
  EXPECT_EQ(pushes_[1].to, owner_);

  EXPECT_TRUE(Dispatch(owner_, Req("end", id)).error.Ok());
  ASSERT_EQ(pushes_.size(), 3u);
  // The push for an end shows the state after it, already off and with its reason.
  EXPECT_EQ(pushes_[2].status.Phase, Phase::kOff);
  EXPECT_EQ(pushes_[2].status.Reason, Reason::kUserEnded);
}

TEST_F(DispatchTest, FailureIntoRecoveryIsPushed) {
  // The host now ignores the sleep setting, so reading it back shows a mismatch. Unlike the
  // refusals in PushRules, this failure changes the lease's phase, and that is why it is pushed
  // despite the error.
  host_->sleep_takes_effect = false;
  engine::StatusResult r = Dispatch(owner_, Req("start"));
  EXPECT_EQ(r.error.Message(), "sleep-readback-mismatch");
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].error, "sleep-readback-mismatch");
  EXPECT_EQ(pushes_[0].status.Phase, Phase::kRecoveryNeeded);
  EXPECT_EQ(pushes_[0].to, owner_);
}

TEST_F(DispatchTest, EntryRepliesWithTheStatusAndItsRecord) {
  testing::RecordingPush push;
  EngineCallbacks callbacks(*engine_, push);
  // The reply is compared as exact text, so key order, nulls and spacing count as well as values.
  // Only the revision varies between the two rounds.
  constexpr const char* kWant =
      R"({"status":{"supported":true,"owned":false,"revision":%d,"phase":"off","reason":"",)"
      R"("sessionId":"","deadline":0,"remaining":0,"sleepManaged":false,"power":{"sleepDisabled":false,)"
      R"("lowPower":null,"percent":null,"battery":false,"charging":false,"thermal":0,"lidClosed":null},)"
      R"("apps":[],"network":"not-enabled"},"error":""})";
  // The status reply carries the engine's last stored reading; none yet.
  for (int rev : {2, 5}) {
    EngineSide::Answer a = callbacks.quorGuardDispatch(R"({"method":"status"})", owner_);
    char want[1024];
    std::snprintf(want, sizeof want, kWant, rev);
    EXPECT_EQ(a.reply.text, want);
    EXPECT_EQ(a.method, "status");
    // The record the service reads is what the text says.
    EXPECT_EQ(ParseJson<Reply>(a.reply.text).Value(), a.reply.record);
  }

  for (const char* bad : {"not json", "", "{"}) {
    EngineSide::Answer a = callbacks.quorGuardDispatch(bad, owner_);
    // With no method decoded, quorGuardRememberSession cannot take the reply for a successful
    // start. The status is still the live engine's, off and supported, unlike the unsupported one
    // given without an engine.
    EXPECT_EQ(a.method, "") << bad;
    EXPECT_EQ(a.reply.record.Error, "invalid-request") << bad;
    EXPECT_EQ(a.reply.record.Status.Phase, Phase::kOff) << bad;
    EXPECT_TRUE(a.reply.record.Status.Supported) << bad;
    EXPECT_EQ(ParseJson<Reply>(a.reply.text).Value(), a.reply.record) << bad;
  }
  EXPECT_TRUE(push.notifications.empty());
}

TEST_F(DispatchTest, WithoutEngineTheDaemonIsUnavailable) {
  engine::StatusResult r = engine::dispatchDaemonRequest(nullptr, owner_, callback_, Req("status"));
  EXPECT_EQ(r.error.Message(), "daemon-unavailable");
  EXPECT_EQ(r.status.Phase, Phase::kUnsupported);
  EXPECT_FALSE(r.status.Supported);
  EXPECT_TRUE(pushes_.empty());
}

TEST_F(DispatchTest, EntryStartsOnlyForThePreServiceAndPushes) {
  testing::RecordingPush push;
  EngineCallbacks callbacks(*engine_, push);
  const std::string start =
      R"({"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10}})";
  engine::Peer plain = owner_;
  // Only Pre differs from owner_, so the refusal below can come from nothing else.
  plain.Pre = false;
  EngineSide::Answer refused = callbacks.quorGuardDispatch(start, plain);
  EXPECT_EQ(refused.reply.record.Error, "untrusted-owner");
  EXPECT_TRUE(push.notifications.empty());

  EngineSide::Answer a = callbacks.quorGuardDispatch(start, owner_);
  EXPECT_EQ(a.method, "start");
  EXPECT_EQ(a.reply.record.Error, "");
  EXPECT_TRUE(a.reply.record.Status.Owned);
  EXPECT_EQ(ParseJson<Reply>(a.reply.text).Value(), a.reply.record);
  ASSERT_EQ(push.notifications.size(), 1u);
  const testing::Notification& n = push.notifications[0];
  EXPECT_EQ(n.to, owner_);
  // A push has the same JSON form as a reply, so the same parser reads both.
  auto pushed = ParseJson<Reply>(n.json);
  ASSERT_TRUE(pushed.Ok());
  // The starter learns of its lease twice, from the reply and from the push, and both must name
  // the same session.
  EXPECT_EQ(pushed->Status.SessionID, a.reply.record.Status.SessionID);
  EXPECT_EQ(pushed->Status.Phase, Phase::kRunning);
}

}  // namespace
}  // namespace keepawake::daemon
