/*
 * Checks LeaseLogLine on its own, from pairs of views to the exact text, with no engine running
 * and nothing written to the log. Small helpers build the views from the texts of phases and
 * reasons, so the table reads like the lines it expects.
 */
#include "keepawake/engine/lease_log.h"

#include <gtest/gtest.h>

namespace keepawake::engine {
namespace {

// An unknown text fails the test but does not stop it, and the message shows the text.
template <class E>
E Parsed(std::string_view text) {
  E value{};
  EXPECT_TRUE(FromText(text, value)) << text;
  return value;
}

LeaseView Off(std::string_view reason = "") {
  return {false, Phase::kOff, Parsed<Reason>(reason), {}, 0};
}
// The fixed deadline 1798023600 is 2026-12-23T11:00:00Z, which the "start" case expects to read
// back.
LeaseView Held(std::string_view phase, std::string_view reason = "") {
  return {true, Parsed<Phase>(phase), Parsed<Reason>(reason), Peer{1000, 4242, 7, true},
          1798023600};
}

// An empty `want` matters as much as a line: ticks, refused starts and a recovery that keeps
// failing for the same reason must stay silent.
TEST(LeaseLog, OneLinePerEventAndNothingElse) {
  struct Case {
    const char* name;
    std::optional<LeaseView> before;
    LeaseView now;
    std::string want;
  } cases[] = {
      {"start-up without a lease", std::nullopt, Off(), ""},
      {"start-up with a journalled lease", std::nullopt,
       Held("recovery-needed", "helper-restarted"),
       "found the lease of an earlier run (owner uid 1000 pid 4242) in the journal; recovering it"},
      {"start", Off(), Held("running"),
       "lease started for uid 1000 pid 4242 until 2026-12-23T11:00:00Z"},
      {"failed start", Off(), Held("recovery-needed", "start-unverified"),
       "lease of uid 1000 pid 4242 failed to start: start-unverified"},
      {"a tick", Held("running"), Held("running"), ""},
      {"refused start", Off("deadline"), Off("deadline"), ""},
      {"end", Held("running"), Off("user-ended"), "lease of uid 1000 pid 4242 ended: user-ended"},
      {"orderly stop", Held("running"), Off("daemon-stopped"),
       "lease of uid 1000 pid 4242 ended: daemon-stopped"},
      {"someone else re-enabled sleep", Held("running"), Off("external-change"),
       "external change: someone else re-enabled system sleep; the lease of uid 1000 pid 4242 "
       "ended"},
      {"teardown failed", Held("running"), Held("recovery-needed", "recovery-failed"),
       "lease of uid 1000 pid 4242 needs recovery: recovery-failed"},
      {"still failing", Held("recovery-needed", "recovery-failed"),
       Held("recovery-needed", "recovery-failed"), ""},
      {"recovered", Held("recovery-needed", "helper-restarted"), Off("helper-restarted"),
       "lease of uid 1000 pid 4242 recovered (helper-restarted): what it changed is undone"},
  };
  // The case name is printed on failure, and the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(LeaseLogLine(c.before, c.now), c.want) << c.name;
}

}  // namespace
}  // namespace keepawake::engine
