/*
 * Runs the client bridge against a real child process, the fake daemon, over real sockets in a
 * temporary directory. A request carries a "fake" member that tells the daemon how to answer, so
 * one call sets both the question and the behaviour behind it. Replies and pushes meet in the
 * bridge's cache, where revisions decide which status stays, while operationInFlight is the token
 * that admits one state-changing call at a time. The tests therefore look at three things after a
 * call: its reply, the cached reply and whether the token is back. The fixture starts no daemon
 * itself, so a test that calls nothing but its bridge shows what is answered without one.
 */
#include "keepawake/client/call.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "base/testing/child_process.h"
#include "keepawake/client/cache.h"
#include "keepawake/client/json.h"
#include "keepawake/client/test_fakes.h"
#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/system_version.h"

namespace keepawake::client {
namespace {

namespace fs = std::filesystem;
using testing::FakeWorld;
using testing::WaitUntil;

// Goes through the text entry, so each request is also parsed and measured as an application's
// would be.
Json Call(Bridge& b, const Json& request) { return quorGuardClientCall(b, request.dump()); }

// The revision matters most here: the cache compares it to choose between two statuses, so the
// tests pick numbers that show which one won.
Json Status(const std::string& phase, std::uint64_t revision, bool owned = true,
            const std::string& session = "s1") {
  return Json{{"status",
               {{"supported", true},
                {"owned", owned},
                {"revision", revision},
                {"phase", phase},
                {"reason", ""},
                {"sessionId", session},
                {"apps", Json::array()},
                {"network", "not-enabled"}}},
              {"error", ""}};
}

// A request that the fake daemon answers as `fake` says.
Json Req(const std::string& method, Json fake = Json::object()) {
  // The "fake" member is part of the request itself and reaches the daemon only if the bridge
  // forwards the request's unknown members.
  return Json{{"method", method}, {"fake", std::move(fake)}};
}

// The wire text of the reply's status field `key`; "?" when it is no text.
std::string StatusText(const Json& reply, const char* key) {
  const Json& v = Member(Member(reply, "status"), key);
  return v.is_string() ? v.get<std::string>() : "?";
}
std::string PhaseText(const Json& reply) { return StatusText(reply, "phase"); }
std::string ReasonText(const Json& reply) { return StatusText(reply, "reason"); }

// The process's sockets: the bridge's connections are the only ones.
int OpenSockets() {
  int n = 0;
  // Descriptors can close while the directory is being read. The error_code overload then yields
  // an empty path, which counts as no socket, instead of throwing.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
  }
  return n;
}

// Takes clientLock because the token is given back when a late reply or a lost connection is
// handled, which need not happen on the test's thread.
bool InFlight(Bridge& b) {
  base::MutexLock lock(b.client.clientLock);
  return b.client.operationInFlight;
}

// Members are destroyed in reverse order, so bridge_ goes before the world_ whose platform it was
// made from. A test that changes world_.team makes a bridge of its own afterwards, while changes
// through world_.services are seen by the existing one.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/client-call-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // Must be set before Make(), which takes the platform from world_.
    world_.service_dir = dir_;
    bridge_ = Make();
  }
  void TearDown() override {
    // The daemon goes first, as it serves sockets inside the directory removed next.
    daemon_.Kill();
    fs::remove_all(dir_);
  }

  // The default of 10 s is long enough for every delayed answer a test waits out; tests of a
  // missed answer pass 300 ms.
  std::shared_ptr<Bridge> Make(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    ClientPlatform p = world_.Platform();
    p.reply_wait = wait;
    return Bridge::Create(std::move(p));
  }
  void StartDaemon(std::vector<std::string> flags = {}) {
    // Sockets a killed daemon left behind would look published.
    fs::remove(fs::path(dir_) / "com.korvan.quor.keepawake");
    fs::remove(fs::path(dir_) / "com.korvan.quor.keepawake.pre");
    // The program and directory go in front of the caller's flags, giving the argument order the
    // daemon's main() expects.
    flags.insert(flags.begin(), {FAKE_DAEMON, dir_});
    daemon_ = base::testing::ChildProcess::Spawn(flags);
    // The daemon opens the plain service first and the ".pre" one second. Waiting for both keeps a
    // test's first call from failing merely because the daemon is still starting.
    ASSERT_TRUE(WaitUntil([&] {
      return registration::PublishedStatus(dir_, "com.korvan.quor.keepawake") ==
                 registration::Status::kEnabled &&
             registration::PublishedStatus(dir_, "com.korvan.quor.keepawake.pre") ==
                 registration::Status::kEnabled;
    }));
  }
  Bridge& B() { return *bridge_; }

  std::string dir_;
  FakeWorld world_;
  std::shared_ptr<Bridge> bridge_;
  base::testing::ChildProcess daemon_;
};

// The size limit is inclusive and counts the bytes of the text: 65536 is accepted and 65537
// refused.
TEST_F(CallTest, RefusesWhatIsNotOneRequestObject) {
  const Json invalid = Json::parse(R"({"error":"invalid-request","status":{"apps":[]}})");
  Json big = {{"method", "cached-status"}, {"pad", ""}};
  // With an empty pad the text has 35 bytes, so the pad gets 65501; an 'x' needs no escaping and
  // adds exactly one byte.
  big["pad"] = std::string(65536 - big.dump().size(), 'x');
  ASSERT_EQ(big.dump().size(), 65536u);
  // No daemon has been started, so there is no verified status to show. An error other than
  // "invalid-request" is the sign that the text was accepted.
  EXPECT_EQ(quorGuardClientCall(B(), big.dump())["error"], "operation-unverified");  // parsed
  big["pad"] = big["pad"].get<std::string>() + "x";
  EXPECT_EQ(quorGuardClientCall(B(), big.dump()), invalid);
  // In turn: an array, no text, a cut-off object, text after the object, a bare string, and a byte
  // that is not UTF-8.
  for (const char* text :
       {"[]", "", "{", "{\"method\":\"status\"} x", "\"status\"", "{\"method\":\"\xff\"}"})
    EXPECT_EQ(quorGuardClientCall(B(), text), invalid) << text;
}

// guardctl's entry: the object is what the text entry would have read, and
// the daemon gets its text.
TEST_F(CallTest, TheObjectEntryAnswersAsTheTextEntry) {
  // An object has no text length of its own, so the limit applies to its compact dump and falls on
  // the same byte as for the text entry.
  const Json invalid = Json::parse(R"({"error":"invalid-request","status":{"apps":[]}})");
  Json big = {{"method", "cached-status"}, {"pad", ""}};
  big["pad"] = std::string(65536 - big.dump().size(), 'x');
  EXPECT_EQ(ClientCall(B(), big)["error"], "operation-unverified");
  big["pad"] = big["pad"].get<std::string>() + "x";
  for (const Json& refused : {big, Json::array(), Json("status"), Json()})
    EXPECT_EQ(ClientCall(B(), refused), invalid) << refused.dump();

  StartDaemon();
  const Json request = Req("status", {{"reply", Status("running", 7, true, "s9")}});
  Json expected = Status("running", 7, true, "s9");
  expected["received"] = "status";  // the fake daemon's word that the request reached it
  EXPECT_EQ(ClientCall(B(), request), expected);
  // Both entries get the same revision 7 again, so a repeated revision must not change the answer.
  EXPECT_EQ(ClientCall(B(), request), Call(B(), request));
}

// Key spelling is tried in three cases, and the methods cover both the persistent connection and
// the fresh ones. A forwarded request would end the daemon, so the last call in the test would
// fail.
TEST_F(CallTest, PasswordIsNeverSentToTheDaemon) {
  StartDaemon();
  for (const char* key : {"password", "Password", "PASSWORD"}) {
    for (const char* method : {"start", "status", "handoff", "legacy-status"}) {
      Json request = Req(method, {{"exit", true}});  // the daemon would end on receipt
      request[key] = "hunter22";
      Json reply = Call(B(), request);
      EXPECT_EQ(reply["error"], "invalid-request") << key << " " << method;
      // The refusal must not echo the request's value either.
      EXPECT_EQ(reply.dump().find("hunter22"), std::string::npos);
    }
  }
  // "start" and "handoff" are refused without keeping the token, or every later state change would
  // be blocked.
  EXPECT_FALSE(InFlight(B()));
  EXPECT_EQ(Call(B(), Req("status"))["error"], "");  // the daemon is still there
}

TEST_F(CallTest, UnsignedApplicationIsUnsupported) {
  // The new bridge is made after the team is cleared; the fixture's own bridge was created with
  // one.
  world_.team.reset();
  auto bridge = Make();
  EXPECT_EQ(Call(*bridge, Req("status")),
            Json::parse(R"({"status":{"supported":false,"owned":false,"phase":"unsupported",
              "reason":"signed-app-required","apps":[],"network":"not-enabled","revision":0},
              "error":""})"));
}

// No daemon runs in this test, so a reply that equals the registration reply exactly was made by
// the bridge alone.
TEST_F(CallTest, RegistrationDecidesBeforeTheDaemonIsAsked) {
  using registration::Status;
  // One row is a registration state and the reply expected for it. The value 7 is no named state
  // and must be treated like kNotFound.
  struct Case {
    Status state;
    keepawake::Phase phase;
    keepawake::Reason reason;
    bool supported;
  } cases[] = {
      {Status::kNotRegistered, Phase::kNeedsRegistration, Reason::kHelperRegistrationRequired,
       true},
      {Status::kRequiresApproval, Phase::kNeedsApproval, Reason::kSystemApprovalRequired, true},
      {Status::kNotFound, Phase::kUnsupported, Reason::kHelperNotPackaged, false},
      {static_cast<Status>(7), Phase::kUnsupported, Reason::kHelperNotPackaged, false},
  };
  for (const Case& c : cases) {
    world_.services->state = c.state;
    for (const char* method : {"status", "start", "end"}) {
      const Json reply = Call(B(), Req(method));
      EXPECT_EQ(reply, quorGuardStatusReply(c.phase, c.reason, c.supported)) << method;
    }
    // Answered without the daemon whenever the registration is supported.
    EXPECT_EQ(PhaseText(Call(B(), Req("apps"))) == "recovery-needed", c.supported);
    // The cached status is answered whatever the registration says, even when it is unsupported.
    EXPECT_EQ(PhaseText(Call(B(), Req("cached-status"))), "recovery-needed");
  }
  // These methods are served locally and must get past a missing registration.
  world_.services->state = Status::kNotRegistered;
  for (const char* method : {"save-secret", "request-location", "network-status"})
    EXPECT_NE(PhaseText(Call(B(), Req(method))), "needs-registration") << method;

  {
    // The registration is still kNotRegistered here, so getting the macOS 13 reason shows that the
    // system release is checked first, for legacy methods too.
    keepawake::ScopedSystemRelease old(12);
    EXPECT_EQ(Call(B(), Req("status")),
              quorGuardStatusReply(Phase::kUnsupported, Reason::kMacos13Required, false));
    EXPECT_EQ(Call(B(), Req("legacy-status")),
              quorGuardStatusReply(Phase::kUnsupported, Reason::kMacos13Required, false));
  }
}

TEST_F(CallTest, RegisterAndApprovalSettings) {
  world_.services->state = registration::Status::kNotRegistered;
  world_.services->register_ok = false;
  Json failed =
      quorGuardStatusReply(Phase::kNeedsRegistration, Reason::kHelperRegistrationRequired, true);
  // A failed registration changes only "error"; the status remains the one that the unchanged
  // registration gives.
  failed["error"] = "helper-registration-failed";
  EXPECT_EQ(Call(B(), Req("register")), failed);
  world_.services->register_ok = true;
  // Read again after registering: approval is still needed.
  EXPECT_EQ(Call(B(), Req("register")),
            quorGuardStatusReply(Phase::kNeedsApproval, Reason::kSystemApprovalRequired, true));
  EXPECT_EQ(Call(B(), Req("approval-settings")),
            quorGuardStatusReply(Phase::kNeedsApproval, Reason::kSystemApprovalRequired, true));
  // Two "register" calls came before, so a count of 1 shows that only "approval-settings" opened
  // the settings.
  EXPECT_EQ(world_.services->approvals, 1);
}

TEST_F(CallTest, AnswersCarryTheCachedStatusAndTheDaemonsError) {
  StartDaemon();
  Json reply = Call(B(), Req("status", {{"reply", Status("off", 3, false, "")}}));
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(PhaseText(reply), "off");
  EXPECT_EQ(reply["received"], "status");

  // A refused "start" still brings a newer status, 6 after 3. The error goes to the caller and the
  // status into the cache.
  Json refused = Status("running", 6, false, "other");
  refused["error"] = "lease-already-exists";
  reply = Call(B(), Req("start", {{"reply", refused}}));
  EXPECT_EQ(reply["error"], "lease-already-exists");
  EXPECT_EQ(StatusOf(reply).Revision, 6u);
  EXPECT_FALSE(InFlight(B()));

  // A reply that cannot be read leaves the cache as it was.
  for (const Json& fake :
       {Json{{"raw", "not json"}}, Json{{"no_response", true}}, Json{{"pad_to", 1048577}}}) {
    // The padding is spaces, so the third reply is valid JSON and fails for its size alone, one
    // byte above 1 MiB. Each failure shows the cached revision 6 beside the error.
    reply = Call(B(), Req("end", fake));
    EXPECT_EQ(reply["error"], "helper-unavailable") << fake.dump().substr(0, 40);
    EXPECT_EQ(StatusOf(reply).Revision, 6u);
  }
}

TEST_F(CallTest, PushesAndRepliesMergeByRevision) {
  StartDaemon();
  // The push of the new lease overtakes the reply to "start".
  Json reply = Call(B(), Req("start", {{"push_before", {Status("running", 5)}},
                                       {"reply", Status("running", 4)},
                                       {"push_after", {Status("running", 7)}}}));
  EXPECT_EQ(reply["error"], "");
  // The push of 5 is there before the reply of 4, which is then too old to replace it. The push of
  // 7 may also arrive before the answer is put together, so the exact number is left open.
  EXPECT_GE(StatusOf(reply).Revision, 5u);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(quorGuardCachedReply(B())).Revision == 7; }));
  // An older status never comes back.
  reply = Call(B(), Req("status", {{"reply", Status("off", 6)}}));
  // The daemon answered "off" at 6, but 7 is already cached, so the caller gets the cached status
  // instead of the reply to its own request.
  EXPECT_EQ(StatusOf(reply).Revision, 7u);
  EXPECT_EQ(PhaseText(reply), "running");
}

TEST_F(CallTest, OneStateChangingCallAtATime) {
  StartDaemon();
  // The future's destructor waits for the call, so an assertion that leaves the test early cannot
  // destroy the bridge under it.
  auto slow = std::async(std::launch::async, [&] {
    return Call(B(), Req("start", {{"delay_ms", 1500}, {"reply", Status("running", 3)}}));
  });
  // Without this wait the second "start" could take the token first and the roles would be
  // swapped.
  ASSERT_TRUE(WaitUntil([&] { return InFlight(B()); }));
  // Refused by the bridge itself: the daemon would have answered with its default "off" and no
  // error.
  Json second = Call(B(), Req("start"));
  EXPECT_EQ(second["error"], "operation-in-flight");
  EXPECT_EQ(PhaseText(second), "starting");
  EXPECT_EQ(ReasonText(second), "operation-in-flight");
  EXPECT_EQ(Call(B(), Req("extend"))["error"], "operation-in-flight");
  // A status call is sent meanwhile.
  Json status = Call(B(), Req("status", {{"reply", Status("off", 2, false, "")}}));
  EXPECT_EQ(status["error"], "");
  // Its "off" is shown as the start under way.
  EXPECT_EQ(PhaseText(status), "starting");
  // The cached reply still shows revision 0, not the 2 that the status call was answered with.
  EXPECT_EQ(StatusOf(quorGuardCachedReply(B())).Revision, 0u);
  // get() waits for the start to finish; only then must the token be back.
  EXPECT_EQ(PhaseText(slow.get()), "running");
  EXPECT_FALSE(InFlight(B()));
}

TEST_F(CallTest, NoAnswerInTimeIsUnverifiedAndTheLateReplyReturnsTheToken) {
  StartDaemon();
  auto bridge = Make(std::chrono::milliseconds(300));
  // The bridge stops waiting after 300 ms, the daemon answers after 2000. The start may still
  // succeed, so the caller is told that the outcome is unknown, not that it failed.
  Json reply = Call(*bridge, Req("start", {{"delay_ms", 2000}, {"reply", Status("running", 4)}}));
  EXPECT_EQ(reply["error"], "operation-unverified");
  EXPECT_EQ(PhaseText(reply), "error");
  EXPECT_EQ(ReasonText(reply), "operation-unverified");
  // The token is still out: the application sees a start under way.
  EXPECT_TRUE(InFlight(*bridge));
  Json cached = Call(*bridge, Req("cached-status"));
  EXPECT_EQ(PhaseText(cached), "starting");
  EXPECT_EQ(ReasonText(cached), "operation-in-flight");
  // The late reply still does its work without a caller: it returns the token and puts "running"
  // into the cache.
  ASSERT_TRUE(WaitUntil([&] { return !InFlight(*bridge); }));
  EXPECT_EQ(PhaseText(quorGuardCachedReply(*bridge)), "running");

  // Never answered at all: the token comes back when the connection ends.
  reply = Call(*bridge, Req("end", {{"silent", true}}));
  EXPECT_EQ(reply["error"], "operation-unverified");
  EXPECT_TRUE(InFlight(*bridge));
  daemon_.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !InFlight(*bridge); }));
}

TEST_F(CallTest, LostDaemonShowsDisconnectedAndTheNextCallReconnects) {
  StartDaemon();
  ASSERT_EQ(Call(B(), Req("start", {{"reply", Status("running", 10)}}))["error"], "");
  daemon_.Kill();
  // The loss is noticed asynchronously, so the cache is polled rather than read once.
  ASSERT_TRUE(
      WaitUntil([&] { return ReasonText(quorGuardCachedReply(B())) == "helper-disconnected"; }));
  Json cached = Call(B(), Req("cached-status"));
  EXPECT_EQ(PhaseText(cached), "recovery-needed");
  EXPECT_EQ(cached["error"], "helper-disconnected");
  // Only phase, reason and error tell of the loss; session and revision are kept from the last
  // status, so the application still knows which lease was running.
  EXPECT_EQ(cached["status"]["sessionId"], "s1");
  EXPECT_EQ(StatusOf(cached).Revision, 10u);

  // No daemon: the call fails, the cache keeps the disconnect reply.
  Json reply = Call(B(), Req("status"));
  EXPECT_EQ(reply["error"], "helper-unavailable");
  EXPECT_EQ(PhaseText(reply), "recovery-needed");

  // A restarted daemon: a new connection, whose first reply counts at any revision.
  StartDaemon();
  reply = Call(B(), Req("status", {{"reply", Status("recovery-needed", 2)}}));
  EXPECT_EQ(reply["error"], "");
  // On the old connection 2 would lose against 10. Revisions are compared only within one
  // connection, since a restarted daemon may count from the beginning again.
  EXPECT_EQ(StatusOf(reply).Revision, 2u);
  EXPECT_EQ(ReasonText(reply), "");
}

TEST_F(CallTest, ADaemonShortOfResourcesIsToldApartFromOneThatIsNotThere) {
  // With this flag the daemon accepts each connection only to turn it away, so the bridge sees a
  // reason where a missing daemon would give none.
  StartDaemon({"--short-of-resources"});
  for (const char* method : {"status", "start"}) {
    Json reply = Call(B(), Req(method));
    EXPECT_EQ(reply["error"], "helper-short-of-resources") << method;
  }
  // The "start" that was turned away must have returned its token.
  EXPECT_FALSE(InFlight(B()));
  // Back to normal: the next call reconnects and is served.
  daemon_.Kill();
  StartDaemon();
  EXPECT_EQ(Call(B(), Req("status"))["error"], "");
}

TEST_F(CallTest, DaemonMustCarryTheClientsTeam) {
  StartDaemon();
  // The daemon stays the same; only the team that the client demands of its peer changes.
  world_.team = "OTHERTEAM1";
  auto bridge = Make();
  // The same refusal reads differently by path: "helper-unavailable" on the persistent connection,
  // "operation-unverified" on a fresh one.
  EXPECT_EQ(Call(*bridge, Req("status"))["error"], "helper-unavailable");
  EXPECT_EQ(Call(*bridge, Req("legacy-status"))["error"], "operation-unverified");

  world_.team = "not a team";  // no requirement can be built from it
  bridge = Make();
  Json reply = Call(*bridge, Req("start"));
  // The lambda is called on the spot to build the expected reply, an untouched "off" status with
  // just the error set.
  EXPECT_EQ(reply, [] {
    Json r = quorGuardStatusReply(Phase::kOff, Reason::kNone, true);
    r["error"] = "invalid-code-requirement";
    return r;
  }());
  // The call fails before anything is sent, so nothing is owed and the token must be free at once.
  EXPECT_FALSE(InFlight(*bridge));
  EXPECT_EQ(Call(*bridge, Req("handoff"))["error"], "invalid-code-requirement");
  EXPECT_FALSE(InFlight(*bridge));
}

TEST_F(CallTest, LegacyCallsAreRewrittenAndReturnedAsSent) {
  StartDaemon();
  // Gives the cache a baseline of 4, which the recovery's 9 then replaces.
  ASSERT_EQ(Call(B(), Req("status", {{"reply", Status("running", 4)}}))["error"], "");

  // Recovery reaches the daemon as "recover"; its reply enters the cache.
  Json off = Status("off", 9);
  off["status"]["reason"] = "user-recovery";
  Json reply = Call(B(), Req("legacy-recover", {{"reply", off}}));
  EXPECT_EQ(reply["received"], "recover");
  EXPECT_EQ(reply["status"], off["status"]);
  EXPECT_EQ(ReasonText(quorGuardCachedReply(B())), "user-recovery");

  reply = Call(B(), Req("legacy-status", {{"reply", Status("running", 20)}}));
  EXPECT_EQ(reply["received"], "status");
  struct Case {
    std::string method;
    Json reply;
  } not_cached[] = {
      {"legacy-status", Status("running", 20)},
      {"handoff-prepare", Status("running", 21)},
      {"handoff",
       [] {
         // The error matters: this handoff was refused. One that succeeds does enter the cache, as
         // LegacyCallsAndTheToken shows.
         Json r = Status("error", 22);
         r["error"] = "invalid-request";
         return r;
       }()},
  };
  for (const Case& c : not_cached) {
    reply = Call(B(), Req(c.method, {{"reply", c.reply}}));
    EXPECT_EQ(reply["received"], c.method == "legacy-status" ? "status" : c.method);
    EXPECT_EQ(reply["status"], c.reply["status"]) << c.method;
    // The replies carry 20, 21 and 22, all newer than 9. The cache would move if any of them were
    // merged, so an unchanged 9 proves they were only passed through.
    EXPECT_EQ(StatusOf(quorGuardCachedReply(B())).Revision, 9u) << c.method;
  }
  // An abort is merged, unlike the calls above, so 23 replaces 9.
  reply = Call(B(), Req("handoff-abort", {{"reply", Status("running", 23)}}));
  EXPECT_EQ(StatusOf(quorGuardCachedReply(B())).Revision, 23u);
}

TEST_F(CallTest, LegacyCallsAndTheToken) {
  StartDaemon();
  auto bridge = Make(std::chrono::milliseconds(300));
  // A handoff answered late: unverified now, merged and the token back later.
  Json reply = Call(*bridge, Req("handoff", {{"delay_ms", 1500}, {"reply", Status("off", 5)}}));
  EXPECT_EQ(reply, [] {
    Json r = quorGuardStatusReply(Phase::kOff, Reason::kNone, true);
    r["error"] = "operation-unverified";
    return r;
  }());
  EXPECT_TRUE(InFlight(*bridge));
  // Meanwhile a legacy status read goes out; legacy recovery must wait.
  reply = Call(*bridge, Req("legacy-status", {{"reply", Status("running", 4)}}));
  EXPECT_EQ(reply["received"], "status");
  EXPECT_EQ(Call(*bridge, Req("legacy-recover"))["error"], "operation-in-flight");
  ASSERT_TRUE(WaitUntil([&] { return !InFlight(*bridge); }));
  // The handoff's 5 is merged late; the legacy status read with 4 in between left no trace.
  EXPECT_EQ(StatusOf(quorGuardCachedReply(*bridge)).Revision, 5u);
  {
    base::MutexLock lock(bridge->client.clientLock);
    // The attempt is kept only while its answer is owed.
    EXPECT_EQ(bridge->client.legacyAttempt, nullptr);
  }

  // A status read that times out is closed at once and changes nothing.
  reply = Call(*bridge, Req("legacy-status", {{"silent", true}}));
  EXPECT_EQ(reply["error"], "operation-unverified");
  EXPECT_FALSE(InFlight(*bridge));
  EXPECT_EQ(StatusOf(quorGuardCachedReply(*bridge)).Revision, 5u);
}

// A bridge that goes while a state-changing call still waits for its
// answer closes that call's connection: nothing of it is left behind.
TEST_F(CallTest, ABridgeGoneWithAnAnswerOwedLetsGoOfTheCall) {
  StartDaemon();
  // Counted before the new bridge opens anything; the fixture's own bridge has made no call and
  // holds no connection.
  const int sockets = OpenSockets();
  auto bridge = Make(std::chrono::milliseconds(300));
  ASSERT_EQ(Call(*bridge, Req("handoff", {{"silent", true}}))["error"], "operation-unverified");
  // Weak pointers let the test see the attempt and the queue go without keeping them alive.
  std::weak_ptr<QuorLegacyAttempt> attempt;
  {
    // The lock lives inside the bridge, so this scope must close before bridge.reset().
    base::MutexLock lock(bridge->client.clientLock);
    attempt = bridge->client.legacyAttempt;
  }
  ASSERT_FALSE(attempt.expired());
  const std::weak_ptr<platform::Queue> queue = bridge->client.clientQueue;
  bridge.reset();
  // Polled because the release may finish on another thread after reset() has returned.
  EXPECT_TRUE(WaitUntil([&] { return attempt.expired() && queue.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return OpenSockets() == sockets; }));
}

}  // namespace
}  // namespace keepawake::client
