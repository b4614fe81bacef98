/*
 * Pins the JSON form of the lease and its peer: the exact text written, the round trip, and which
 * input is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keepawake/engine/types.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::engine {
namespace {

TEST(RecordJson, LeaseOmitsFalsePendingFlagsAndKeepsLists) {
  Lease l;
  l.ID = "0123456789abcdef0123456789abcdef";
  l.Peer = {501, 4242, 1700000000123456, true};
  l.Boot = "boot-1";
  l.Deadline = 1700003600;
  l.Started = 1700000000;
  l.Config.Seconds = 3600;
  l.Config.LowPowerFloor = 30;
  l.Config.EndFloor = 10;
  l.Config.Apps = std::vector<std::string>{};
  l.SleepClaim = true;
  // Comparing the full text fixes the field order too. The three pending flags are false and so
  // left out, while the false lowPowerClaim, the empty lists and reason, and the zero handoff peer
  // are still written.
  EXPECT_EQ(ToJson(l),
            R"({"id":"0123456789abcdef0123456789abcdef","peer":{"UID":501,"PID":4242,)"
            R"("Start":1700000000123456,"Pre":true},"boot":"boot-1","deadline":1700003600,)"
            R"("started":1700000000,"config":{"seconds":3600,"lowPowerFloor":30,"endFloor":10,)"
            R"("apps":[],"hotspot":false,"ssid":""},"sleepClaim":true,)"
            R"("handoffPeer":{"UID":0,"PID":0,"Start":0,"Pre":false},"lowPowerClaim":false,)"
            R"("frozen":[],"reason":""})");

  // Once true, each pending flag must appear directly after its neighbour in the record.
  l.SleepPending = l.HandoffPending = l.LowPowerPending = true;
  Process p;
  p.PID = 7;
  p.PauseApps = {"com.a"};
  l.Frozen.push_back(p);
  const std::string text = ToJson(l);
  EXPECT_NE(text.find(R"("sleepPending":true,"handoffPending":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("lowPowerClaim":false,"lowPowerPending":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("stopped":false,"pauseApps":["com.a"]})"), std::string::npos);

  auto back = ParseJson<Lease>(text);
  ASSERT_TRUE(back.Ok()) << back.Error().Message();
  // Equality covers every field of the lease, so one lost in writing or reading fails here.
  EXPECT_EQ(*back, l);
}

TEST(RecordJson, LeaseReasonIsKeptAsWritten) {
  // A journal's lease reason is carried back unchanged, whatever it says.
  auto lease = ParseJson<Lease>(R"({"reason":"written by another version"})");
  // A lease with only a reason still parses; absent fields are no error.
  ASSERT_TRUE(lease.Ok()) << lease.Error().Message();
  EXPECT_NE(ToJson(*lease).find(R"("reason":"written by another version")"), std::string::npos);
}

TEST(RecordJson, LeaseAndPeerReadingRules) {
  // The unknown key sits inside config, so refusal must reach nested records.
  EXPECT_FALSE(ParseJson<Lease>(R"({"config":{"bogus":1}})", UnknownKeys::kRefuse).Ok());
  EXPECT_FALSE(ParseJson<Peer>(R"({"UID":-1})").Ok());
  // 4294967296 is 2^32, one more than a 32-bit UID holds. The next line takes the largest values
  // that fit, 2^32 - 1 and 2^64 - 1.
  EXPECT_FALSE(ParseJson<Peer>(R"({"UID":4294967296})").Ok());
  EXPECT_TRUE(ParseJson<Peer>(R"({"UID":4294967295,"Start":18446744073709551615})").Ok());
}

}  // namespace
}  // namespace keepawake::engine
