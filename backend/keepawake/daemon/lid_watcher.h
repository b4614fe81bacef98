// The lid watcher: reports the lid to the engine side (quorGuardLidEvent)
// once when a watch starts and then whenever the reading changes. Linux has
// no interest notification for the lid, so the watch polls the ACPI button
// under the power root on the main queue; all of its work runs on the main
// thread, beside the tick timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace keepawake::native {

inline constexpr std::chrono::milliseconds kLidPollInterval{500};

// Where a watch reports: the handle it was given and the lid (1 closed,
// 0 open, -1 unknown).
using LidSink = void (*)(std::uintptr_t handle, std::int32_t state);

// Starts a watch whose events reach quorGuardLidEvent with `handle`: once
// before this returns, then on every change. Null when it cannot be set up.
// Runs on the main thread (waiting for it when called elsewhere).
void* quorGuardWatchLid(std::uintptr_t handle);
// Stops and releases a watch; no event follows. Null does nothing.
void quorGuardUnwatchLid(void* watch);
// The lid now: 1 closed, 0 open, -1 unknown.
std::int32_t quorGuardLidState();
// The watch's interest event (context: the watch): reports the lid now.
void quorGuardLidChanged(void* context);

// quorGuardWatchLid over another power root and sink (tests use fixture trees).
void* WatchLidAt(std::uintptr_t handle, std::string root, LidSink sink);

}  // namespace keepawake::native
