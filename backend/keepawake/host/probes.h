// The machine probes the daemon reads the machine through: eligibility and
// its own signature, power, the process table and signals, the boot id and
// the journal's ACL test. Plain C++ functions: only this program calls them
// (the client bridge's C API is client/guard_client.h; the peer identity
// functions are in protocol/process_identity.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keepawake::native {

// --- eligibility and signing identity ---

// The daemon may serve: supported system, effective user root, own signature
// as "com.korvan.quor.keepawake" with a well-formed team.
bool quorGuardDaemonEligible();
// The team of this program's own signature when its identifier is exactly
// `expected` and the team is well formed.
std::optional<std::string> quorGuardSigningTeam(std::string_view expected);

// --- power-source probe ---

// {"battery","charging","thermal"[,"lidClosed"][,"percent"]} as JSON; none
// only when it cannot be written.
std::optional<std::string> quorGuardPowerJSON();
// The lid: true closed, false open, none unknown.
std::optional<bool> quorGuardClamshell();

// --- process table and signals (peers: protocol/process_identity.h) ---

// The process table as a JSON array; none when the table cannot be read,
// holds more than 4096 processes, or cannot be written.
std::optional<std::string> quorGuardProcessesJSON();
// Stops (stop) or resumes one verified process whose executable is exactly
// `executable`. 0 done (or a resume of a process that was not stopped),
// 1 refused, 2 already stopped, 3 not sent, 4 the process stopped matching
// while waiting, 5 no change within 20 x 5 ms.
std::int32_t quorGuardSignal(std::int32_t pid, std::int32_t parent, std::uint32_t uid,
                             std::uint64_t start, std::string_view executable, bool stop);
// The kernel's boot identifier; none when unknown.
std::optional<std::string> quorGuardBootID();
// The open file carries no extended ACL entries (false for a bad descriptor).
bool quorGuardPrivateACL(int fd);

}  // namespace keepawake::native
