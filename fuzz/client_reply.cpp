// The bridge's reply cache fed a sequence of daemon texts, as replies to a
// request, pushes, or replies of a connection that is not current, with
// connection ends between them. Input: steps split at NUL bytes, each an
// operation byte and the text. Properties: the cache changes only to the
// very reply taken, taken only from the current connection; within one
// connection the revisions taken never go backwards; a text that is not a
// JSON object never replaces the cache; the hotspot effort, which only a
// "start" reply may begin, stays untouched by pushes and other replies.
#include <memory>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "keepawake/client/cache.h"
#include "keepawake/client/hotspot.h"
#include "keepawake/client/json.h"
#include "keepawake/client/test_fakes.h"
#include "keepawake/protocol/service_protocol.h"

namespace {

using keepawake::client::Bridge;
using keepawake::client::Json;

struct Snapshot {
  std::shared_ptr<const Json> cached;
  std::uint64_t generation;
  std::uint64_t last_revision;
};

Snapshot Take(Bridge& b) {
  base::MutexLock lock(b.client.clientLock);
  return {b.client.cachedReply, b.client.generation, b.client.lastRevision};
}

const Json& Request(unsigned which) {
  static const Json* requests = new Json[3]{
      {{"method", "status"}},
      {{"method", "start"},
       {"config", {{"hotspot", true}, {"ssid", "Phone"}}},
       {"scope", std::string(64, 'c')}},
      {{"method", "stop"}},
  };
  return requests[which % 3];
}

// The text as the bridge decodes it; with `raw`, any JSON value, handed to
// the cache as it is (what a careless caller could do).
std::optional<Json> Decode(const std::string& text, bool raw) {
  if (!raw) return quorGuardJSONDictionary(&text);
  if (text.size() > keepawake::kMaxJSONBytes) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Ends the effort as a "stop" reply does (its monitor and retry timer are
// cancelled on the network queue, and every later completion of the effort
// sees a newer generation and does nothing), then forgets what the effort
// counted, so that the next input starts where a new bridge would (its
// activity is dropped with the rest of what the input made).
void EndHotspotEffort(Bridge& b, keepawake::client::testing::FakeWorld& world) {
  keepawake::client::quorGuardStopHotspot(b);
  keepawake::client::testing::DrainNetwork(b);
  {
    base::MutexLock lock(b.hotspot.hotspotLock);
    b.hotspot.networkState = "not-enabled";
    b.hotspot.online = false;
    b.hotspot.attempts = 0;
    b.hotspot.joinInFlight = false;
    b.hotspot.associationStarted = false;
    b.hotspot.keychainInFlight = false;
  }
  world.paths->Forget();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One bridge for the whole run: making one costs four queues, a thread
  // each. An input that began a hotspot effort ends it before the next.
  static auto* world = new keepawake::client::testing::FakeWorld();
  static auto* bridge = new std::shared_ptr<Bridge>(Bridge::Create(world->Platform()));
  Bridge& b = **bridge;
  {
    base::MutexLock lock(b.hotspot.hotspotLock);
    b.hotspot.activity.reset();
  }
  {
    base::MutexLock lock(b.client.clientLock);
    b.client.cachedReply.reset();
    b.client.generation = 1;
    b.client.lastRevision = 0;
  }

  std::optional<std::uint64_t> taken_revision;  // the last taken in this generation
  bool started = false;                         // a "start" reply was handed over
  std::string_view rest = fuzz::Bytes(data, size);
  for (int steps = 0; !rest.empty() && steps < 64; ++steps) {
    auto [step, after] = fuzz::SplitAtNul(rest);
    rest = after;
    if (step.empty()) continue;
    const unsigned op = static_cast<unsigned char>(step.front());
    const std::string text(step.substr(1));
    const Snapshot before = Take(b);

    if (op % 4 == 0) {  // the connection ends
      {
        base::MutexLock lock(b.client.clientLock);
        keepawake::client::quorGuardMarkDisconnected(b);
      }
      const Snapshot now = Take(b);
      fuzz::Check(now.generation == before.generation + 1 && now.last_revision == 0,
                  "a connection's end starts a new generation");
      // Unless the daemon's last word was its orderly stop: nothing is left to recover.
      const keepawake::Snapshot last =
          before.cached ? keepawake::client::StatusOf(*before.cached) : keepawake::Snapshot{};
      const bool orderly =
          last.Phase == keepawake::Phase::kOff && last.Reason == keepawake::Reason::kDaemonStopped;
      fuzz::Check(now.cached && (orderly || keepawake::client::StatusOf(*now.cached).Phase ==
                                                keepawake::Phase::kRecoveryNeeded),
                  "a connection's end shows recovery-needed");
      taken_revision.reset();
      continue;
    }

    // 1: a push, 2: a reply to a request, 3: either, of a connection not current.
    const bool stale = op % 4 == 3;
    const bool raw = (op >> 2) & 1;
    const Json* request = nullptr;
    if (op % 4 == 2 || (stale && ((op >> 3) & 1))) request = &Request(op >> 4);
    started = started || keepawake::client::MethodOf(request) == "start";
    const std::uint64_t gen =
        stale ? ((op >> 3) & 2 ? before.generation + 1 : before.generation - 1) : before.generation;

    const std::optional<Json> reply = Decode(text, raw);
    keepawake::client::quorGuardAcceptReply(b, reply ? &*reply : nullptr, request, gen);
    const Snapshot now = Take(b);

    fuzz::Check(now.generation == before.generation, "only a connection's end moves generations");
    if (now.cached == before.cached) {
      fuzz::Check(now.last_revision == before.last_revision, "a reply not taken changes nothing");
      continue;
    }
    fuzz::Check(!stale, "a reply of another connection is never taken");
    fuzz::Check(reply && reply->is_object(), "only a JSON object replaces the cache");
    fuzz::Check(*now.cached == *reply, "the cache holds the reply taken");
    const std::uint64_t rev = keepawake::client::StatusOf(*reply).Revision;
    fuzz::Check(now.last_revision == rev, "the revision taken is remembered");
    fuzz::Check(!taken_revision || rev >= *taken_revision,
                "revisions never go backwards within a generation");
    taken_revision = rev;
  }

  // The cache as shown is always an object (a daemon reply without a
  // status is shown as it came).
  fuzz::Check(keepawake::client::quorGuardCachedReply(b).is_object(), "the cache shows an object");
  keepawake::client::testing::DrainNetwork(b);
  const keepawake::client::testing::HotspotView v = keepawake::client::testing::View(b);
  const bool untouched = !v.target && v.attempts == 0 && v.state == "not-enabled";
  fuzz::Check(started || untouched, "no hotspot effort without a start request");

  // What this input made goes with it. Kept into the next input it looks
  // like a leak to libFuzzer, which then runs every such input again and
  // scans the whole heap after it.
  {
    base::MutexLock lock(b.client.clientLock);
    b.client.cachedReply.reset();
  }
  {
    base::MutexLock lock(b.hotspot.hotspotLock);
    b.hotspot.activity.reset();
  }
  if (!untouched) EndHotspotEffort(b, *world);
  return 0;
}
