// The lid watcher: reports the lid to its owner's sink once when a watch
// starts and then whenever the reading changes. Linux has no interest
// notification for the lid, so the watch polls the ACPI button under the
// power root on the main queue; all of its work runs on the main thread,
// beside the tick timer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// One active watch.
struct QuorLidObserver;

namespace keepawake::daemon {

inline constexpr std::chrono::milliseconds kLidPollInterval{500};

// Where a watch reports the lid: closed (true), open (false) or unknown
// (none). Called on the main thread; it must not block.
using LidSink = std::function<void(std::optional<bool> closed)>;

// Starts a watch whose events reach `sink`: once before this returns, then
// on every change. Null when it cannot be set up (or `sink` is empty). Runs
// on the main thread
// (waiting for it when called elsewhere).
QuorLidObserver* quorGuardWatchLid(LidSink sink);
// Stops and releases a watch; no event follows. Null does nothing.
void quorGuardUnwatchLid(QuorLidObserver* watch);
// The lid now: closed, open, or none when unknown.
std::optional<bool> quorGuardLidState();
// The watch's interest event: reports the lid now.
void quorGuardLidChanged(QuorLidObserver* observer);

// quorGuardWatchLid over another power root (tests use fixture trees).
QuorLidObserver* WatchLidAt(std::string root, LidSink sink);

}  // namespace keepawake::daemon
