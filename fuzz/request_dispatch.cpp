// Request decoding and dispatch over the engine's test host. The input is
// lines, each one request text from one of three peers (its first byte picks
// which: the lease's owner, another process of that user, another user),
// against one engine over a fake machine, an in-memory journal and a test
// clock that moves a second and ticks after every line. Properties: a
// decoded request, written again, decodes to itself; a refused text gets the
// bare code; the engine's revision never goes back; a lease in the journal
// always belongs to a peer that asked.
#include "fuzz/check.h"
#include "keepawake/engine/dispatch.h"
#include "keepawake/engine/engine.h"
#include "keepawake/engine/testing/fake_host.h"
#include "keepawake/engine/testing/memory_journal.h"
#include "keepawake/engine/testing/test_clock.h"
#include "keepawake/protocol/records_json.h"

namespace {

using namespace keepawake;
using namespace keepawake::engine;

constexpr std::uint32_t kOwnerUID = 501;
constexpr std::uint64_t kStartBase = 1'699'000'000'000'000;

Process Proc(std::int64_t pid, std::uint32_t uid, std::string bundle) {
  Process p;
  p.PID = pid;
  p.Parent = 1;
  p.UID = uid;
  p.Start = kStartBase + static_cast<std::uint64_t>(pid);
  p.Bundle = std::move(bundle);
  p.Name = "app";
  p.Executable = "/opt/bin/proc" + std::to_string(pid);
  return p;
}

Peer PeerOf(const Process& p) { return Peer{p.UID, p.PID, p.Start, true}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto host = std::make_shared<engine::testing::FakeHost>();
  auto journal = std::make_shared<engine::testing::MemoryJournal>();
  auto clock = std::make_shared<engine::testing::TestClock>();
  host->machine.power.Battery = true;
  host->machine.power.Charging = false;
  host->machine.power.Percent = 50;
  const Process procs[] = {Proc(1000, kOwnerUID, "com.korvan.quor"),
                           Proc(1001, kOwnerUID, "org.example.editor"),
                           Proc(2000, kOwnerUID + 1, "com.korvan.quor")};
  for (const Process& p : procs) host->machine.processes.push_back(p);
  auto made = Engine::NewEngine(host, journal, clock);
  fuzz::Check(made.Ok(), "the engine starts on an empty journal");
  std::unique_ptr<Engine> engine = std::move(*made);

  std::string_view in = fuzz::Bytes(data, size);
  std::uint64_t revision = 0;
  int lines = 0;
  while (!in.empty() && ++lines <= 16) {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (line.empty()) continue;
    const Peer requester = PeerOf(procs[static_cast<unsigned char>(line[0]) % 3]);
    line.remove_prefix(1);

    base::Result<Request> req = decodeDaemonRequest(line);
    if (!req.Ok()) {
      fuzz::Check(req.Error().Message() == code::kInvalidRequest,
                  "a refused request gets the bare code");
      continue;
    }
    base::Result<Request> again = decodeDaemonRequest(ToJson(*req));
    fuzz::Check(again.Ok() && *again == *req,
                "a decoded request, written again, decodes to itself");

    StatusResult r = dispatchDaemonRequest(engine.get(), requester, nullptr, *req);
    fuzz::Check(r.status.Revision >= revision, "the revision never goes back");
    revision = r.status.Revision;
    clock->Advance(std::chrono::seconds(1));
    (void)engine->Tick();  // a failed tick is fine; the journal checked below must stay sound
    auto kept = journal->Load();
    if (kept.Ok() && *kept) {
      const Peer& holder = (*kept)->Peer;
      bool asked = false;
      for (const Process& p : procs) asked = asked || holder == PeerOf(p);
      fuzz::Check(asked, "a kept lease belongs to a peer that asked");
    }
  }
  return 0;
}
