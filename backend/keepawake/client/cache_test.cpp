/*
 * These tests drive the reply cache and the operation token directly, handing replies to
 * quorGuardAcceptReply with a chosen generation instead of opening a connection. A reply is taken
 * when its generation is current and its revision is not below the last one taken; a disconnect
 * moves the generation on and resets that revision to 0. What was taken is read back through
 * quorGuardCachedReply, which also depends on whether a token is out. The last test follows a
 * rejected "start" reply into the hotspot effects it must still begin.
 */
#include "keepawake/client/cache.h"

#include <gtest/gtest.h>

#include "keepawake/client/json.h"
#include "keepawake/client/test_fakes.h"

namespace keepawake::client {
namespace {

using testing::DrainNetwork;
using testing::FakeWorld;
using testing::View;

Json Reply(const std::string& phase, std::uint64_t revision, const std::string& session = "s1",
           const std::string& network = "not-enabled") {
  return Json{{"status",
               {{"supported", true},
                {"owned", true},
                {"revision", revision},
                {"phase", phase},
                {"reason", ""},
                {"sessionId", session},
                {"apps", Json::array()},
                {"network", network}}},
              {"error", ""}};
}

// Generation 1 is set by hand, so a test passes 1 for the current connection, 0 for an older one
// and 2 for one that does not exist yet, until a disconnect raises it.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = Bridge::Create(world_.Platform());
    SetGeneration(1);
  }
  void TearDown() override { DrainNetwork(B()); }
  Bridge& B() { return *bridge_; }
  void SetGeneration(std::uint64_t g) {
    base::MutexLock lock(B().client.clientLock);
    B().client.generation = g;
  }
  std::uint64_t Generation() {
    base::MutexLock lock(B().client.clientLock);
    return B().client.generation;
  }

  // Declared before the bridge so that it is destroyed after it: the bridge is built on this
  // world's platform.
  FakeWorld world_;
  std::shared_ptr<Bridge> bridge_;
};

TEST_F(CacheTest, CachedReplyFollowsTheTokenAndTheCache) {
  // Nothing known yet.
  EXPECT_EQ(quorGuardCachedReply(B()),
            Json::parse(R"({"status":{"supported":true,"owned":false,"phase":"recovery-needed",
              "reason":"operation-unverified","apps":[],"network":"not-enabled","revision":0},
              "error":"operation-unverified"})"));
  const Json starting = Json::parse(R"({"status":{"supported":true,"owned":false,
      "phase":"starting","reason":"operation-in-flight","apps":[],"network":"not-enabled",
      "revision":0},"error":""})");
  const std::uint64_t token = quorGuardBeginOperation(B());
  ASSERT_NE(token, 0u);
  // The cache is empty and a token is out, so "starting" replaces the "operation-unverified"
  // answer.
  EXPECT_EQ(quorGuardCachedReply(B()), starting);
  const Json off = Reply("off", 4);
  quorGuardAcceptReply(B(), &off, nullptr, 1);
  // The reply was taken, but "off" during an operation is still shown as "starting". Any other
  // cached phase, such as "running" below, is shown as it is even while the token is out.
  EXPECT_EQ(quorGuardCachedReply(B()), starting);
  const Json running = Reply("running", 5);
  quorGuardAcceptReply(B(), &running, nullptr, 1);
  EXPECT_EQ(quorGuardCachedReply(B()), running);
  quorGuardEndOperation(B(), token);
  quorGuardAcceptReply(B(), &off, nullptr, 1);  // revision 4 < 5: not taken
  EXPECT_EQ(quorGuardCachedReply(B()), running);
}

TEST_F(CacheTest, AcceptsOnlyTheCurrentGenerationAndNoOlderRevision) {
  // The steps share one bridge, so order matters: the last taken revision goes 0, 7, 7, 7, 7, 7,
  // 7, 8.
  struct Step {
    std::uint64_t gen;
    std::optional<std::uint64_t> revision;  // nothing: a reply without revision
    bool accepted;
  } steps[] = {
      {1, std::nullopt, true},  // revision 0 while nothing numbered came
      {1, 7, true},
      {1, 6, false},
      {1, 7, true},  // equal revisions are taken
      {1, std::nullopt, false},
      {0, 9, false},  // an older connection
      {2, 9, false},  // not a connection we have
      {1, 8, true},
  };
  int n = 0;
  for (const Step& s : steps) {
    // The session id differs at each step, so equality with the cache proves that this very reply
    // was taken. Otherwise the two replies with revision 7 would look the same.
    Json reply = Reply("running", s.revision.value_or(0), "s" + std::to_string(++n));
    if (!s.revision) reply["status"].erase("revision");
    quorGuardAcceptReply(B(), &reply, nullptr, s.gen);
    EXPECT_EQ(quorGuardCachedReply(B()) == reply, s.accepted) << "step " << n;
  }
  quorGuardAcceptReply(B(), nullptr, nullptr, 1);  // an unreadable reply changes nothing
  EXPECT_EQ(StatusOrEmpty(quorGuardCachedReply(B()))["sessionId"], "s8");
}

TEST_F(CacheTest, OnlyAnObjectReplacesTheCache) {
  // None of these has a revision: each would pass as revision 0 of the
  // current connection, which nothing has numbered yet.
  for (const char* text : {"1", "[]", "null", "\"running\"", "true"}) {
    const Json value = Json::parse(text);
    quorGuardAcceptReply(B(), &value, nullptr, 1);
    // The field is read directly because quorGuardCachedReply hides an empty cache behind its
    // default reply. The lock comes after the accept call, which takes the same lock itself.
    base::MutexLock lock(B().client.clientLock);
    EXPECT_EQ(B().client.cachedReply, nullptr) << text;
  }
  const Json object = Json::object();
  quorGuardAcceptReply(B(), &object, nullptr, 1);
  EXPECT_EQ(quorGuardCachedReply(B()), object);
}

TEST_F(CacheTest, DisconnectKeepsTheSessionAndStartsANewGeneration) {
  const Json running = Reply("running", 12);
  quorGuardAcceptReply(B(), &running, nullptr, 1);
  {
    // quorGuardMarkDisconnected needs the lock held by its caller; the scope ends before
    // quorGuardCachedReply takes it again.
    base::MutexLock lock(B().client.clientLock);
    quorGuardMarkDisconnected(B());
  }
  Json want = running;
  want["status"]["phase"] = "recovery-needed";
  want["status"]["reason"] = "helper-disconnected";
  want["error"] = "helper-disconnected";
  EXPECT_EQ(quorGuardCachedReply(B()), want);
  EXPECT_EQ(Generation(), 2u);

  // A late reply of the old connection, even a newer one, is not taken...
  const Json late = Reply("running", 13);
  // Revision 13 is above 12, but generation 1 no longer matches 2.
  quorGuardAcceptReply(B(), &late, nullptr, 1);
  EXPECT_EQ(quorGuardCachedReply(B()), want);
  // ...while the new connection's first reply of any revision is.
  const Json fresh = Reply("off", 1);
  // Revision 1 passes although 12 was seen before, because the disconnect reset the last revision
  // to 0.
  quorGuardAcceptReply(B(), &fresh, nullptr, 2);
  EXPECT_EQ(quorGuardCachedReply(B()), fresh);

  // Without anything cached, the disconnect reply is the default one.
  auto other = Bridge::Create(world_.Platform());
  {
    base::MutexLock lock(other->client.clientLock);
    quorGuardMarkDisconnected(*other);
  }
  EXPECT_EQ(quorGuardCachedReply(*other),
            Json::parse(R"({"status":{"supported":true,"owned":false,"phase":"recovery-needed",
              "reason":"helper-disconnected","apps":[],"network":"not-enabled","revision":0},
              "error":"helper-disconnected"})"));
}

// The daemon said it stopped and ended the lease before the connection went:
// that stays what is known; any other last word reads as a lost connection.
TEST_F(CacheTest, ADisconnectAfterAnOrderlyStopKeepsTheDaemonsLastWord) {
  struct Case {
    const char* phase;
    const char* reason;
    bool kept;
  } cases[] = {
      {"off", "daemon-stopped", true},
      {"off", "user-ended", false},
      {"recovery-needed", "daemon-stopped", false},
      {"running", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + c.reason);
    Json last = Reply(c.phase, 20, "");
    last["status"]["reason"] = c.reason;
    // Each round's disconnect raises the generation and resets the revision, so the current
    // generation is read anew and revision 20 is taken every time.
    quorGuardAcceptReply(B(), &last, nullptr, Generation());
    {
      base::MutexLock lock(B().client.clientLock);
      quorGuardMarkDisconnected(B());
    }
    Json want = last;
    if (!c.kept) {
      want["status"]["phase"] = "recovery-needed";
      want["status"]["reason"] = "helper-disconnected";
    }
    // The error is set even when the daemon's last phase and reason are kept.
    want["error"] = "helper-disconnected";
    EXPECT_EQ(quorGuardCachedReply(B()), want);
  }
}

TEST_F(CacheTest, OneTokenAtATime) {
  const std::uint64_t first = quorGuardBeginOperation(B());
  // Counting starts at 1 because 0 means refused.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(quorGuardBeginOperation(B()), 0u);
  quorGuardEndOperation(B(), 0);
  quorGuardEndOperation(B(), first + 1);  // stale
  EXPECT_EQ(quorGuardBeginOperation(B()), 0u);
  quorGuardEndOperation(B(), first);
  const std::uint64_t second = quorGuardBeginOperation(B());
  EXPECT_EQ(second, 2u);
  // Without the comparison with the current token, a late end of the first operation would release
  // the second one's hold.
  quorGuardEndOperation(B(), first);  // the old token is stale now
  EXPECT_EQ(quorGuardBeginOperation(B()), 0u);
  quorGuardEndOperation(B(), second);
}

TEST_F(CacheTest, StartReplyThatLostTheRaceStillStartsTheHotspot) {
  // A push of the same session arrived first, with a newer revision.
  const Json push = Reply("running", 9, "s1", "configured");
  quorGuardAcceptReply(B(), &push, nullptr, 1);
  const Json request = {{"method", "start"},
                        {"config", {{"hotspot", true}, {"ssid", "Phone"}}},
                        {"scope", std::string(64, 'c')}};
  const Json reply = Reply("running", 8, "s1", "configured");
  // Revision 8 is below 9, so the cache keeps the push. The effects still run because the session
  // matches and the cached status is owned and running; the request supplies the hotspot settings
  // that a push lacks.
  quorGuardAcceptReply(B(), &reply, &request, 1);
  EXPECT_EQ(quorGuardCachedReply(B()), push);
  ASSERT_TRUE(testing::WaitUntil([&] {
    DrainNetwork(B());
    return View(B()).state == "checking-network";
  }));
  EXPECT_EQ(world_.paths->Count(), 1u);

  // Not for another session, nor from a stale generation.
  for (auto [session, gen] : {std::pair{"s2", 1}, {"s1", 0}}) {
    auto other = Bridge::Create(world_.Platform());
    {
      base::MutexLock lock(other->client.clientLock);
      other->client.generation = 1;
    }
    quorGuardAcceptReply(*other, &push, nullptr, 1);
    const Json lost = Reply("running", 8, session, "configured");
    quorGuardAcceptReply(*other, &lost, &request, gen);
    // Queued network work is let through first, so that an effort begun by mistake would show in
    // the state.
    DrainNetwork(*other);
    EXPECT_EQ(View(*other).state, "not-enabled") << session << gen;
  }
}

}  // namespace
}  // namespace keepawake::client
