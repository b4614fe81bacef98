// The service's own rules: JSON dictionaries, default replies, requirement
// texts and the peer check on a real connection, the tick timer's revision
// rule and session recording. Serving itself is tested against the real
// daemon (cmd/guard).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "keepawake/daemon/daemon_native.h"
#include "keepawake/daemon/service.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/system_version.h"
#include "platform/ipc/listener.h"
#include "platform/queue/semaphore.h"

// The engine side is not part of these tests.
extern "C" char* quorGuardDispatch(const char*, uint32_t, int32_t, uint64_t, int32_t) {
  return nullptr;
}
extern "C" void quorGuardTick(void) {}
extern "C" void quorGuardDisconnect(uint32_t, int32_t, uint64_t, int32_t, const char*) {}
extern "C" char* quorGuardAppVersion(void) { return nullptr; }

namespace keepawake::native {
namespace {

using nlohmann::json;

TEST(JSONDictionary, OnlyObjectsWithinTheLimit) {
  const std::string object = R"({"a":1})";
  ASSERT_TRUE(quorGuardJSONDictionary(&object).has_value());
  EXPECT_EQ(quorGuardJSONDictionary(&object)->at("a"), 1);

  std::string big = R"({"a":")" + std::string(kMaxJSONBytes, 'x') + "\"}";
  std::string atLimit = R"({"a":")" + std::string(kMaxJSONBytes - 8, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), kMaxJSONBytes);
  EXPECT_TRUE(quorGuardJSONDictionary(&atLimit).has_value());
  for (const std::string& refused : {std::string("[1]"), std::string("\"x\""), std::string("{"),
                                     std::string(""), big, std::string("{\"a\":\"\xff\"}")})
    EXPECT_FALSE(quorGuardJSONDictionary(&refused).has_value()) << refused.substr(0, 20);
  EXPECT_FALSE(quorGuardJSONDictionary(nullptr).has_value());
}

TEST(StatusReply, DefaultAndInvalidRequestReplies) {
  EXPECT_EQ(
      quorGuardStatusReply("off", "why", false),
      json::parse(R"({"status":{"supported":false,"owned":false,"phase":"off","reason":"why",)"
                  R"("apps":[],"network":"not-enabled","revision":0},"error":""})"));
  EXPECT_EQ(json::parse(quorGuardInvalidRequestReply()),
            json::parse(R"({"status":{"supported":true,"owned":false,"phase":"error",)"
                        R"("reason":"invalid-request","apps":[],"network":"not-enabled",)"
                        R"("revision":0},"error":"invalid-request"})"));
}

TEST(RequestBytes, SizeAndNul) {
  const std::string ok(kMaxRequestBytes, ' ');
  const std::string over(kMaxRequestBytes + 1, ' ');
  const std::string empty;
  const std::string nul("{}\0", 3);
  EXPECT_TRUE(ValidRequestBytes(&ok));
  EXPECT_FALSE(ValidRequestBytes(&over));
  EXPECT_FALSE(ValidRequestBytes(&empty));
  EXPECT_FALSE(ValidRequestBytes(&nul));
  EXPECT_FALSE(ValidRequestBytes(nullptr));
}

TEST(CodeRequirement, TextAndInvalidForms) {
  EXPECT_EQ(quorGuardCodeRequirement("com.korvan.quor", "ABCDE12345"),
            "identifier \"com.korvan.quor\" and anchor apple generic and "
            "certificate leaf[subject.OU] = \"ABCDE12345\"");
  ipc::ConnectionOptions options;
  EXPECT_EQ(quorGuardRequirePeer(options, "anchor apple"), kRequireInvalid);
  EXPECT_EQ(
      quorGuardRequirePeer(options, quorGuardCodeRequirement("com.korvan.quor", "abcde12345")),
      kRequireInvalid);
  EXPECT_FALSE(options.peer_check);
  {
    ScopedSystemRelease old(11);
    EXPECT_EQ(
        quorGuardRequirePeer(options, quorGuardCodeRequirement("com.korvan.quor", "ABCDE12345")),
        kRequireUnsupported);
  }
  EXPECT_EQ(
      quorGuardRequirePeer(options, quorGuardCodeRequirement("com.korvan.quor", "ABCDE12345")), 0);
  EXPECT_TRUE(options.peer_check);
}

// This test program is signed as the application (see CMakeLists.txt): it
// connects to itself, and the listener's peer check judges it.
class RequirePeer : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(RequirePeer, OnlyASatisfyingPeerExchangesMessages) {
  auto dir =
      std::filesystem::temp_directory_path() / ("guard-service-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto queue = platform::Queue::Create("require-peer");
  const std::string requirement = GetParam().first;
  std::shared_ptr<ipc::Connection> served;
  auto listener = ipc::Listener::Listen(
      dir.string(), "svc", queue,
      [&](std::shared_ptr<ipc::Connection> conn, const ipc::PeerCredentials&) {
        ipc::ConnectionOptions o;
        o.queue = queue;
        ASSERT_EQ(quorGuardRequirePeer(o, requirement), 0);
        o.on_request = [](ipc::Message m, ipc::Replier r) { (void)r.Send(m); };
        ASSERT_FALSE(conn->Activate(std::move(o)));
        served = conn;
      });
  ASSERT_TRUE(listener.ok()) << listener.error().message();

  platform::Semaphore done;
  bool answered = false;
  ipc::ConnectionOptions co;
  co.queue = platform::Queue::Create("client");
  auto client = ipc::Connection::Connect(dir.string(), "svc", co);
  ipc::Message m;
  m.Set("request", "{}");
  ASSERT_FALSE(client->SendWithReply(m, [&](base::Result<ipc::Message> r) {
    answered = r.ok();
    done.Signal();
  }));
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(answered, GetParam().second);
  client->Cancel();
  (*listener)->Cancel();
  queue->Sync([&] { served.reset(); });
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Requirements, RequirePeer,
    ::testing::Values(std::pair{quorGuardCodeRequirement("com.korvan.quor", "TESTTEAM01"), true},
                      std::pair{quorGuardCodeRequirement("com.korvan.quor", "TESTTEAM01") +
                                    " and info[CFBundleVersion] = \"" GUARD_TEST_VERSION "\"",
                                true},
                      std::pair{quorGuardCodeRequirement("com.korvan.quor", "TESTTEAM01") +
                                    " and info[CFBundleVersion] = \"0.0.1\"",
                                false},
                      std::pair{quorGuardCodeRequirement("com.korvan.quor", "OTHERTEAM1"), false},
                      std::pair{quorGuardCodeRequirement("com.korvan.quor.keepawake", "TESTTEAM01"),
                                false}));

TEST(TickWish, PhasesReasonsAndRevisions) {
  struct Case {
    const char* reply;
    bool known;
    bool wanted;
    std::uint64_t revision;
  };
  const Case cases[] = {
      {R"({"status":{"phase":"running","revision":5}})", true, true, 5},
      {R"({"status":{"phase":"starting","revision":5}})", true, true, 5},
      {R"({"status":{"phase":"ending","revision":5}})", true, true, 5},
      {R"({"status":{"phase":"recovery-needed","reason":"x","revision":5}})", true, true, 5},
      {R"({"status":{"phase":"recovery-needed","reason":"manual-recovery-required","revision":5}})",
       true, false, 5},
      {R"({"status":{"phase":"off","revision":7}})", true, false, 7},
      {R"({"status":{"phase":"off"}})", true, false, 0},
      {R"({"status":{"phase":"off","revision":-3}})", true, false, 0},
      {R"({"status":{"phase":"error","revision":5}})", false, false, 0},
      {R"({"status":{"phase":"unsupported","revision":5}})", false, false, 0},
      {R"({"status":{"revision":5}})", false, false, 0},
      {R"({"error":""})", false, false, 0},
  };
  for (const Case& c : cases) {
    auto wish = TickWishOf(json::parse(c.reply));
    ASSERT_EQ(wish.has_value(), c.known) << c.reply;
    if (!wish) continue;
    EXPECT_EQ(wish->wanted, c.wanted) << c.reply;
    EXPECT_EQ(wish->revision, c.revision) << c.reply;
  }
}

TEST(TickWish, OnlyNewerRevisionsApply) {
  std::uint64_t applied = 0;
  EXPECT_FALSE(TakeTickWish(applied, {true, 0}));
  EXPECT_TRUE(TakeTickWish(applied, {true, 4}));
  EXPECT_EQ(applied, 4u);
  EXPECT_FALSE(TakeTickWish(applied, {false, 4}));
  EXPECT_FALSE(TakeTickWish(applied, {false, 3}));
  EXPECT_TRUE(TakeTickWish(applied, {false, 9}));
  EXPECT_EQ(applied, 9u);
}

TEST(RememberSession, OnlyASuccessfulOwnedRunningStart) {
  const char* ok = R"({"error":"","status":{"owned":true,"phase":"running","sessionId":"s1"}})";
  struct Case {
    const char* request;
    const char* response;
    const char* expected;  // null: unchanged
  };
  const Case cases[] = {
      {R"({"method":"start"})", ok, "s1"},
      {R"({"method":"start"})", R"({"status":{"owned":true,"phase":"running","sessionId":"s2"}})",
       "s2"},
      {R"({"method":"Start"})", ok, nullptr},
      {R"({"method":"status"})", ok, nullptr},
      {R"({"method":"start"})",
       R"({"error":"lease-already-exists","status":{"owned":true,"phase":"running","sessionId":"s1"}})",
       nullptr},
      {R"({"method":"start"})",
       R"({"error":"","status":{"owned":false,"phase":"running","sessionId":"s1"}})", nullptr},
      {R"({"method":"start"})",
       R"({"error":"","status":{"owned":true,"phase":"recovery-needed","sessionId":"s1"}})",
       nullptr},
      {nullptr, ok, nullptr},
  };
  for (const Case& c : cases) {
    QuorGuardConnection entry;
    entry.sessionID = "old";
    std::optional<json> request;
    if (c.request) request = json::parse(c.request);
    quorGuardRememberSession(entry, request, json::parse(c.response));
    EXPECT_EQ(*entry.sessionID, c.expected ? c.expected : "old") << c.request << " " << c.response;
  }
}

TEST(ServableVersion, Pattern) {
  for (const char* v : {"1.1.0", "1.1.0-beta.62", "1.1.0-pre.62", "10.20.30-pre.0"})
    EXPECT_TRUE(ServableVersion(v)) << v;
  for (const char* v : {"", "1.1", "1.1.0-rc.1", "1.1.0-pre", "1.1.0-pre.62\n", " 1.1.0", "v1.1.0"})
    EXPECT_FALSE(ServableVersion(v)) << v;
}

}  // namespace
}  // namespace keepawake::native
