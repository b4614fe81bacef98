// The machine probes the daemon reads the machine through: eligibility,
// power, the process table and signals, the boot id and the journal's ACL
// test. Plain C++ functions: only this program calls them (the client
// bridge's C API is client/guard_client.h; the peer identity functions are
// in protocol/process_identity.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keepawake::host {

// --- eligibility ---

// The daemon may serve: supported system, effective user root, own signature
// as "com.korvan.quor.keepawake" with a well-formed team.
bool DaemonEligible();

// --- power-source probe ---

// {"battery","charging","thermal"[,"lidClosed"][,"percent"]} as JSON; none
// only when it cannot be written.
std::optional<std::string> CurrentPowerJson();
// The lid: true closed, false open, none unknown.
std::optional<bool> Clamshell();

// --- process table and signals (peers: protocol/process_identity.h) ---

// The process table as a JSON array; none when the table cannot be read,
// holds more than 4096 processes, or cannot be written.
std::optional<std::string> CurrentProcessesJson();

// How a verified stop or resume ended.
enum class SignalOutcome {
  kDone,            // in the wanted state (or a resume of a process that was not stopped)
  kRefused,         // root-owned, identity or executable mismatch, or not inspectable
  kAlreadyStopped,  // a stop of a process that was already stopped; nothing sent
  kNotSent,         // the signal could not be sent
  kGone,            // the process stopped matching while waiting
  kNoChange,        // no change within 20 x 5 ms
};

// Stops (stop) or resumes one verified process whose executable is exactly
// `executable`; `parent` below 0 accepts any parent.
SignalOutcome SignalProcess(pid_t pid, std::int32_t parent, uid_t uid, std::uint64_t start,
                            std::string_view executable, bool stop);
// The kernel's boot identifier; none when unknown.
std::optional<std::string> BootId();
// The open file carries no extended ACL entries (false for a bad descriptor).
bool PrivateAcl(int fd);

}  // namespace keepawake::host
