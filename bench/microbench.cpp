// Google Benchmark programs for the pure parts: the frame codec, request
// decoding, the JSON writer, pause planning over a full process table and
// the power-tool output readers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "keepawake/engine/dispatch.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/host/power.h"
#include "keepawake/protocol/records_json.h"
#include "platform/ipc/wire.h"

namespace {

using namespace keepawake;
using namespace keepawake::engine;
using namespace keepawake::host;

// A running status with battery data and four paused apps, as JSON text. FrameEncode and
// FrameDecode call it before their timed loops, so building the JSON is not part of what they
// measure.
std::string StatusText() {
  Reply r;
  r.Status.Supported = r.Status.Owned = r.Status.SleepManaged = true;
  r.Status.Revision = 42;
  r.Status.Phase = Phase::kRunning;
  r.Status.SessionID = "6f1c2a5e-8d3b-4c1e-9a7f-0b2d4e6f8a1c";
  r.Status.Deadline = 1800000000;
  r.Status.Remaining = 599;
  r.Status.Power.emplace().Battery = true;
  r.Status.Power->Percent = 80;
  for (int i = 0; i < 4; ++i)
    r.Status.Apps.push_back(
        {"org.example.app" + std::to_string(i), "App <" + std::to_string(i) + ">", "paused", true});
  return ToJson(r);
}

void FrameEncode(benchmark::State& state) {
  ipc::Frame f{ipc::FrameKind::kReply, 7, {}};
  f.message.Set("response", StatusText());
  for (auto _ : state) benchmark::DoNotOptimize(ipc::EncodeFrame(f));
}
BENCHMARK(FrameEncode);

void FrameDecode(benchmark::State& state) {
  ipc::Frame f{ipc::FrameKind::kReply, 7, {}};
  f.message.Set("response", StatusText());
  const std::string bytes = *ipc::EncodeFrame(f);
  for (auto _ : state) {
    // Decoding takes two steps: the length prefix first, then the body, which begins kLengthSize
    // bytes in and runs for the length just read.
    auto length = ipc::DecodeFrameLength(bytes);
    benchmark::DoNotOptimize(
        ipc::DecodeFrameBody(std::string_view(bytes).substr(ipc::kLengthSize, *length)));
  }
}
BENCHMARK(FrameDecode);

void RequestDecode(benchmark::State& state) {
  const std::string start =
      R"({"method":"start","config":{"seconds":600,"lowPowerFloor":20,"endFloor":10,"apps":["org.example.a","org.example.b"]}})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeDaemonRequest(start));
}
BENCHMARK(RequestDecode);

// A request with no config object; set against RequestDecode it shows what the config and its app
// list cost.
void StatusDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodeDaemonRequest(R"({"method":"status"})"));
}
BENCHMARK(StatusDecode);

// ToJson itself is timed here, so it sits inside the loop while the reply is filled once outside.
void JsonWriteReply(benchmark::State& state) {
  Reply r;
  r.Status.Phase = Phase::kRunning;
  r.Status.SessionID = "6f1c2a5e-8d3b-4c1e-9a7f-0b2d4e6f8a1c";
  for (int i = 0; i < 4; ++i)
    r.Status.Apps.push_back({"org.example.app" + std::to_string(i), "App", "paused", true});
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(r));
}
BENCHMARK(JsonWriteReply);

void PlanPause4096(benchmark::State& state) {
  std::vector<Process> table;
  for (int i = 0; i < 4096; ++i) {
    Process p;
    p.PID = 100 + i;
    // Every fiftieth row heads a family, with parent 1 and a bundle; the other rows point to their
    // head's PID and have no bundle. Row 173 gets 100 + (173 - 23) = 250, the PID of row 150,
    // whose bundle is org.example.app3. The last family, from row 4050, has only 46 rows.
    p.Parent = i % 50 == 0 ? 1 : 100 + (i - i % 50);
    p.UID = 1000;
    p.Start = 1700000000000000ull + static_cast<unsigned>(i);
    p.Bundle = i % 50 == 0 ? "org.example.app" + std::to_string(i / 50) : "";
    p.Name = "proc" + std::to_string(i);
    p.Executable = "/usr/lib/example/proc" + std::to_string(i);
    table.push_back(std::move(p));
  }
  // 1000 matches the UID of every row; 99 lies just under the lowest PID, 100, so no row carries
  // it.
  const Peer owner{1000, 99, 1700000000000000ull, true};
  // These apps have their heads at rows 150, 850 and 2000, each with 49 children: 150 of the 4096
  // rows.
  const std::vector<std::string> apps = {"org.example.app3", "org.example.app17",
                                         "org.example.app40"};
  for (auto _ : state) benchmark::DoNotOptimize(PlanPause(table, owner, apps, true));
}
BENCHMARK(PlanPause4096);

constexpr const char* kLive =
    "System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n standby 1\n"
    " Sleep On Power Button 1\n hibernatefile /var/vm/sleepimage\n powernap 1\n"
    " networkoversleep 0\n disksleep 10\n sleep 1 (sleep prevented by guard)\n"
    " hibernatemode 3\n ttyskeepawake 1\n displaysleep 10\n tcpkeepalive 1\n lowpowermode 0\n";
// lowpowermode appears twice, 1 under Battery Power and 0 under AC Power, so the battery's value
// can only be told by its section heading.
constexpr const char* kCustom =
    "Battery Power:\n Sleep On Power Button 1\n lowpowermode 1\n standby 1\n ttyskeepawake 1\n"
    " hibernatemode 3\n powernap 0\n hibernatefile /var/vm/sleepimage\n displaysleep 2\n sleep 1\n"
    "AC Power:\n Sleep On Power Button 1\n lowpowermode 0\n standby 1\n ttyskeepawake 1\n"
    " hibernatemode 3\n powernap 1\n displaysleep 10\n sleep 1\n";

void ParseLive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseSleepDisabled(kLive));
}
BENCHMARK(ParseLive);

void ParseCustom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BatteryLowPower(kCustom));
}
BENCHMARK(ParseCustom);

}  // namespace

BENCHMARK_MAIN();
