// The reading of systemd's sleep configuration that the system back end
// needs: the four Allow* switches of the [Sleep] section, parsed the way
// systemd parses one file. Pure functions over text, so that a fuzzer can
// drive them directly.
#pragma once

#include <optional>
#include <string_view>

namespace pmset::sleepconf {

struct Settings {
  std::optional<bool> allow_suspend;
  std::optional<bool> allow_hibernation;
  std::optional<bool> allow_suspend_then_hibernate;
  std::optional<bool> allow_hybrid_sleep;
};

struct FileResult {
  Settings settings;  // the assignments the file makes; unset when it makes none
  // systemd stops reading the whole configuration at a malformed section
  // header: the assignments before it count, nothing after it does.
  bool stopped = false;
};

// One file's text. Comments (# or ;), backslash continuations, a leading
// byte order mark, sections other than [Sleep] and keys or values systemd
// would ignore with a warning are all handled as systemd does.
FileResult ParseFile(std::string_view text);

// Assignments of `later` replace those of `into`.
void Apply(Settings& into, const Settings& later);

// systemd's boolean spellings, in any letter case: 1 yes y true t on and
// 0 no n false f off. Anything else is not a boolean.
std::optional<bool> ParseBoolean(std::string_view value);

// Suspend is forbidden when the effective AllowSuspend is "no". That alone
// already refuses suspend, hybrid sleep and suspend-then-hibernate, which is
// what idle timers, the lid switch and the power key ask for by default.
inline bool SuspendForbidden(const Settings& s) { return s.allow_suspend == false; }

}  // namespace pmset::sleepconf
