/*
 * Moves a file onto its destination with rename(2) and runs that step inside a general retry loop.
 * Rename picks the operation from the destination's base name, then hands it to retryOn with the
 * delay table, the refusal test and a keep-going rule that never objects. Since isWindowsErrno
 * answers false for every error, Rename here returns after its first attempt, successful or not.
 */
#include "internal/fsretry/fsretry.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/ascii.h"
#include "base/path.h"

namespace fsretry {

namespace {

constexpr std::array<std::chrono::milliseconds, 9> kReplaceDelays = [] {
  std::array<std::chrono::milliseconds, 9> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::chrono::milliseconds(2 * (i + 1));
  return d;
}();

base::Error OsRename(const std::string& oldpath, const std::string& newpath) {
  if (std::rename(oldpath.c_str(), newpath.c_str()) != 0) {
    return base::Errno(errno, "rename", oldpath + " " + newpath);
  }
  return {};
}

// The platform's replace-by-rename; on POSIX it is rename(2) itself.
base::Error replaceFile(const std::string& oldpath, const std::string& newpath) {
  return OsRename(oldpath, newpath);
}

// Error numbers of the one platform whose replace is refused transiently.
constexpr int kWindowsAccessDenied = 5;
constexpr int kWindowsSharingViolation = 32;

// POSIX errors never carry Windows error numbers, whatever their value.
bool isWindowsErrno(const base::Error&, int) { return false; }

}  // namespace

base::Error Rename(const std::string& oldpath, const std::string& newpath) {
  // The lambdas hold both paths by reference, which works because retryOn finishes calling op
  // before Rename returns.
  std::function<base::Error()> op;
  if (rewrittenInPlaceByTheKernel(newpath)) {
    op = [&] { return OsRename(oldpath, newpath); };
  } else {
    op = [&] { return replaceFile(oldpath, newpath); };
  }
  return retryOn(newpath, replaceDelays(), op, isReplaceRefused, always);
}

base::Error retryOn(std::string_view path, std::span<const std::chrono::milliseconds> delays,
                    const std::function<base::Error()>& op,
                    const std::function<bool(const base::Error&)>& retry,
                    const std::function<bool(std::string_view)>& keep_going) {
  // The first attempt comes before any delay, so nine delays allow at most ten attempts and an
  // empty span allows one.
  base::Error err = op();
  for (std::chrono::milliseconds delay : delays) {
    if (err.Ok() || !retry(err)) return err;
    std::this_thread::sleep_for(delay);
    // Asked after the sleep, so a change during the wait still prevents the next attempt; the
    // caller then gets the last failure.
    if (!keep_going(path)) return err;
    err = op();
  }
  return err;
}

std::span<const std::chrono::milliseconds> replaceDelays() { return kReplaceDelays; }

bool isReplaceRefused(const base::Error& err) {
  return isWindowsErrno(err, kWindowsAccessDenied) || isWindowsErrno(err, kWindowsSharingViolation);
}

bool rewrittenInPlaceByTheKernel(std::string_view newpath) {
  return base::EqualsIgnoringAsciiCase(base::path::Base(newpath), "settings.json");
}

bool always(std::string_view) { return true; }

}  // namespace fsretry
