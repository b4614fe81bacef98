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

// quorGuardWatchLid over another power root (tests use fixture trees).
void* WatchLidAt(std::uintptr_t handle, std::string root);

}  // namespace keepawake::native
