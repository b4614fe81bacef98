// Rename with a bounded retry for platforms on which replacing a file can be
// refused for a moment (another process holding it open).
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fsretry {

// Moves oldpath to newpath, retrying a refused replace on the delay schedule.
base::Error Rename(const std::string& oldpath, const std::string& newpath);

// The retry loop behind Rename: one attempt, then one more after each delay
// for as long as `retry` counts the last failure and `keep_going` agrees.
base::Error retryOn(std::string_view path, std::span<const std::chrono::milliseconds> delays,
                    const std::function<base::Error()>& op,
                    const std::function<bool(const base::Error&)>& retry,
                    const std::function<bool(std::string_view)>& keep_going);

// (i + 1) * 2 ms for i = 0..8: 90 ms in all.
std::span<const std::chrono::milliseconds> replaceDelays();
// Whether a failure is a transient refusal worth retrying. Only the Windows
// access-denied and sharing-violation errors are; no POSIX errno counts.
bool isReplaceRefused(const base::Error& err);
// True for a destination whose base name is settings.json in any letter
// case; such a file is moved with the plain OS rename, not the replace step.
bool rewrittenInPlaceByTheKernel(std::string_view newpath);
bool always(std::string_view path);

}  // namespace fsretry
