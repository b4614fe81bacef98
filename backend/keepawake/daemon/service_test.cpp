// The service's own rules: JSON dictionaries, default replies, requirement
// texts and the peer check on a real connection, the tick timer's revision
// rule and session recording. Serving itself is tested against the real
// daemon (cmd/guard).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keepawake/daemon/service.h"
#include "keepawake/daemon/shortage_log.h"
#include "keepawake/engine/testing/test_clock.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/system_version.h"
#include "platform/ipc/listener.h"
#include "platform/queue/semaphore.h"

namespace keepawake::daemon {
namespace {

using nlohmann::json;

// However long clients are turned away, one line a minute at most, and the
// next one says how many went unlogged.
TEST(ShortageLog, OneLineAMinuteWhileItLasts) {
  // The log reads time only from this clock, so the minute passes by calling Advance and nothing
  // sleeps.
  auto clock = std::make_shared<engine::testing::TestClock>();
  std::vector<std::string> lines;
  ShortageLog log([&](const std::string& l) { lines.push_back(l); }, clock);
  const base::Error why = base::Errno(EMFILE, "accept");
  log.Note(why);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "short of resources, turning clients away: " + why.Message());
  // The notes fall at 0.5 s, 1 s and so on up to 50 s after the first line, so all 100 are inside
  // its minute and are only counted.
  for (int i = 0; i < 100; ++i) {
    clock->Advance(std::chrono::milliseconds(500));
    log.Note(why);
  }
  EXPECT_EQ(lines.size(), 1u);  // 50 seconds on
  // 50 s plus 10 s is exactly 60 s, so the limit is inclusive: a note a full minute after the last
  // line is written. The 100 it reports are the loop's notes; the note that writes the line is not
  // counted.
  clock->Advance(std::chrono::seconds(10));
  log.Note(why);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], lines[0] + " (100 more since the last such line)");
  // Nothing was held back since the second line, so the count has started again from zero and the
  // third line has no suffix, however long the gap was.
  clock->Advance(std::chrono::minutes(5));
  log.Note(why);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], lines[0]);
}

TEST(JSONDictionary, OnlyObjectsWithinTheLimit) {
  const std::string object = R"({"a":1})";
  ASSERT_TRUE(quorGuardJSONDictionary(&object).has_value());
  EXPECT_EQ(quorGuardJSONDictionary(&object)->at("a"), 1);

  // The text around the x's is 8 bytes, 6 before and 2 after. That puts this one 8 bytes over the
  // limit, and taking 8 off the filler below lands exactly on it.
  std::string big = R"({"a":")" + std::string(kMaxJSONBytes, 'x') + "\"}";
  std::string at_limit = R"({"a":")" + std::string(kMaxJSONBytes - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxJSONBytes);
  EXPECT_TRUE(quorGuardJSONDictionary(&at_limit).has_value());
  // An array and a string are valid JSON but not objects. The others are cut short, empty, too
  // long, or hold the byte 0xff, which can't occur in UTF-8. The failure message is cut to 20
  // characters because one input is longer than the limit.
  for (const std::string& refused : {std::string("[1]"), std::string("\"x\""), std::string("{"),
                                     std::string(""), big, std::string("{\"a\":\"\xff\"}")})
    EXPECT_FALSE(quorGuardJSONDictionary(&refused).has_value()) << refused.substr(0, 20);
  EXPECT_FALSE(quorGuardJSONDictionary(nullptr).has_value());
}

TEST(StatusReply, DefaultAndInvalidRequestReplies) {
  EXPECT_EQ(quorGuardStatusReply(Phase::kOff, Reason::kUserEnded, false),
            json::parse(
                R"({"status":{"supported":false,"owned":false,"phase":"off","reason":"user-ended",)"
                R"("apps":[],"network":"not-enabled","revision":0},"error":""})"));
  // This reply is text, so it is parsed before comparing; key order and spacing then don't matter.
  // Unlike the reply above it says supported is true, and the same code stands in both the reason
  // and the error.
  EXPECT_EQ(json::parse(InvalidRequestReply()),
            json::parse(R"({"status":{"supported":true,"owned":false,"phase":"error",)"
                        R"("reason":"invalid-request","apps":[],"network":"not-enabled",)"
                        R"("revision":0},"error":"invalid-request"})"));
  EXPECT_EQ(json::parse(ShortOfResourcesReply()),
            json::parse(R"({"status":{"supported":true,"owned":false,"phase":"error",)"
                        R"("reason":"short-of-resources","apps":[],"network":"not-enabled",)"
                        R"("revision":0},"error":"short-of-resources"})"));
}

TEST(RequestBytes, SizeAndNul) {
  // Spaces alone pass: the check is on length and NUL bytes, and whether the request parses is not
  // its concern.
  const std::string ok(kMaxRequestBytes, ' ');
  const std::string over(kMaxRequestBytes + 1, ' ');
  const std::string empty;
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just the two braces.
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
  // A requirement must have the form quorGuardCodeRequirement builds; other requirement text is
  // refused. The next case has that form but a lower-case team, and is refused too.
  EXPECT_EQ(quorGuardRequirePeer(options, "anchor apple"), kRequireInvalid);
  EXPECT_EQ(
      quorGuardRequirePeer(options, quorGuardCodeRequirement("com.korvan.quor", "abcde12345")),
      kRequireInvalid);
  // A refused requirement leaves the options without a check, so a caller has to look at the
  // result before activating a connection with them.
  EXPECT_FALSE(options.peer_check);
  {
    // The release override lasts for this block. The same requirement that is unsupported under
    // release 11 is accepted right after it.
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

// The accepting side echoes the request, so a reply proves that messages passed in both
// directions, and a refused peer shows as a failed result in the reply callback.
TEST_P(RequirePeer, OnlyASatisfyingPeerExchangesMessages) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // the removal clears what an earlier process with the same id left.
  auto dir =
      std::filesystem::temp_directory_path() / ("guard-service-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto queue = platform::Queue::Create("require-peer");
  const std::string requirement = GetParam().first;
  std::shared_ptr<ipc::Connection> served;
  auto listener = ipc::Listener::Listen(
      dir.string(), "svc", queue,
      [&](const std::shared_ptr<ipc::Connection>& conn, const ipc::PeerCredentials&) {
        // The check has to be in the options before Activate takes them, so that it is in place
        // before the connection delivers a request.
        ipc::ConnectionOptions o;
        o.queue = queue;
        // Zero is expected for the refusing parameters as well: their requirements are well
        // formed, and it is the peer that fails them. A failed ASSERT here leaves only this
        // handler, not the test.
        ASSERT_EQ(quorGuardRequirePeer(o, requirement), 0);
        // An echo: a failed send shows as the client's missing reply.
        o.on_request = [](const ipc::Message& m, const ipc::Replier& r) { (void)r.Send(m); };
        ASSERT_TRUE(conn->Activate(std::move(o)).Ok());
        served = conn;
      });
  ASSERT_TRUE(listener.Ok()) << listener.Error().Message();

  platform::Semaphore done;
  bool answered = false;
  ipc::ConnectionOptions co;
  // The client has a queue of its own, and the test thread blocks on the semaphore below, so
  // neither side's callbacks depend on the thread that waits.
  co.queue = platform::Queue::Create("client");
  auto client = ipc::Connection::Connect(dir.string(), "svc", co);
  ipc::Message m;
  m.Set("request", "{}");
  ASSERT_TRUE(client
                  ->SendWithReply(m,
                                  [&](const base::Result<ipc::Message>& r) {
                                    // Written before the signal, so the test thread reads the
                                    // final value once its wait returns.
                                    answered = r.Ok();
                                    done.Signal();
                                  })
                  .Ok());
  // The callback must run for a refused peer too. A missing callback fails here and is not
  // mistaken for a refusal.
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(answered, GetParam().second);
  client->Cancel();
  (*listener)->Cancel();
  // The accept handler set this on the queue, so it is released there as well, before the locals
  // that the handler captured go out of scope.
  queue->Sync([&] { served.reset(); });
  std::filesystem::remove_all(dir);
}

// The first two match the test program, with and without a version clause. The other three differ
// from it in one part each: version, team, identifier. The last identifier begins with the right
// one, so a matching prefix is not enough.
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
    Phase phase;
    Reason reason;
    std::uint64_t revision;
    bool known;
    bool wanted;
  };
  // For recovery-needed the reason decides: a changed boot keeps the timer wanted, manual recovery
  // does not. Off at revision 0 still yields a wish, since dropping revision 0 is left to
  // TakeTickWish. Error, unsupported and none yield no wish, so such a status leaves the timer as
  // it is.
  const Case cases[] = {
      {Phase::kRunning, Reason::kNone, 5, true, true},
      {Phase::kStarting, Reason::kNone, 5, true, true},
      {Phase::kEnding, Reason::kNone, 5, true, true},
      {Phase::kRecoveryNeeded, Reason::kBootChanged, 5, true, true},
      {Phase::kRecoveryNeeded, Reason::kManualRecoveryRequired, 5, true, false},
      {Phase::kOff, Reason::kNone, 7, true, false},
      {Phase::kOff, Reason::kNone, 0, true, false},
      {Phase::kError, Reason::kNone, 5, false, false},
      {Phase::kUnsupported, Reason::kNone, 5, false, false},
      {Phase::kNone, Reason::kNone, 5, false, false},
  };
  for (const Case& c : cases) {
    Snapshot status;
    status.Phase = c.phase;
    status.Reason = c.reason;
    status.Revision = c.revision;
    auto wish = TickWishOf(status);
    const std::string name(Text(c.phase));
    ASSERT_EQ(wish.has_value(), c.known) << name;
    if (!wish) continue;
    EXPECT_EQ(wish->wanted, c.wanted) << name << " " << Text(c.reason);
    EXPECT_EQ(wish->revision, c.revision) << name;
  }
}

TEST(TickWish, OnlyNewerRevisionsApply) {
  std::uint64_t applied = 0;
  // Revision 0 never applies, even when nothing has been applied yet.
  EXPECT_FALSE(TakeTickWish(applied, {true, 0}));
  EXPECT_TRUE(TakeTickWish(applied, {true, 4}));
  EXPECT_EQ(applied, 4u);
  // An equal revision is refused although it wants the opposite; the first wish applied at a
  // revision stands.
  EXPECT_FALSE(TakeTickWish(applied, {false, 4}));
  EXPECT_FALSE(TakeTickWish(applied, {false, 3}));
  EXPECT_TRUE(TakeTickWish(applied, {false, 9}));
  EXPECT_EQ(applied, 9u);
}

TEST(TickWish, OnlyWishesThatChangeTheTimerArePosted) {
  std::atomic<std::uint64_t> mark{1};  // revision 0, timer on: as serving starts
  struct Step {
    std::uint64_t revision;
    bool wanted;
    bool posted;
  };
  // The steps share one mark, so their order matters. Revision 5 is not posted but still advances
  // the mark; without that, the late revision 4 would look newer than 3 and switch the timer on
  // against the newest status. Revision 6 is posted because 5 wanted the timer off, and 9 is not
  // because 6 already wanted it on.
  const Step steps[] = {
      {2, true, false},   // running while the timer runs: nothing to change
      {3, false, true},   // off
      {5, false, false},  // still off
      {4, true, false},   // late: older than the newest seen
      {5, true, false},   // not newer
      {0, true, false},   // no revision
      {6, true, true},    // on again
      {9, true, false},
  };
  // TickWish takes wanted first and Step lists the revision first, hence the swapped order.
  for (const Step& s : steps)
    EXPECT_EQ(NoteTickWish(mark, {s.wanted, s.revision}), s.posted)
        << s.revision << " " << s.wanted;
}

TEST(RememberSession, OnlyASuccessfulOwnedRunningStart) {
  struct Case {
    const char* method;
    const char* error;
    bool owned;
    Phase phase;
    const char* expected;  // null: unchanged
  };
  // Each row after the first breaks the rule in one respect: the method (matched by case), the
  // error, the ownership or the phase.
  const Case cases[] = {
      {"start", "", true, Phase::kRunning, "s1"},
      {"Start", "", true, Phase::kRunning, nullptr},
      {"status", "", true, Phase::kRunning, nullptr},
      {"", "", true, Phase::kRunning, nullptr},
      {"start", "lease-already-exists", true, Phase::kRunning, nullptr},
      {"start", "", false, Phase::kRunning, nullptr},
      {"start", "", true, Phase::kRecoveryNeeded, nullptr},
  };
  for (const Case& c : cases) {
    QuorGuardConnection entry;
    // An earlier session is set beforehand, so a call that wrongly cleared it would show as well
    // as one that wrongly replaced it.
    entry.sessionID = "old";
    Reply response;
    response.Error = c.error;
    response.Status.Owned = c.owned;
    response.Status.Phase = c.phase;
    // The reply carries a session in every case, so only the rule itself can keep it from being
    // recorded.
    response.Status.SessionID = "s1";
    quorGuardRememberSession(entry, c.method, response);
    EXPECT_EQ(*entry.sessionID, c.expected ? c.expected : "old")
        << c.method << " " << c.error << " " << c.owned << " " << Text(c.phase);
  }
}

TEST(ServableVersion, Pattern) {
  for (const char* v : {"1.1.0", "1.1.0-beta.62", "1.1.0-pre.62", "10.20.30-pre.0"})
    EXPECT_TRUE(ServableVersion(v)) << v;
  // The whole text has to match: a trailing newline, a leading space or a leading v is refused, as
  // are a missing third number, a suffix other than pre or beta, and a suffix without its number.
  for (const char* v : {"", "1.1", "1.1.0-rc.1", "1.1.0-pre", "1.1.0-pre.62\n", " 1.1.0", "v1.1.0"})
    EXPECT_FALSE(ServableVersion(v)) << v;
}

}  // namespace
}  // namespace keepawake::daemon
