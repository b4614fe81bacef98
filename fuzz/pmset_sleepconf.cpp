// The power tool's reading of systemd's sleep configuration. Input: one or
// two files split at the first NUL. Properties: parsing is deterministic; the
// effective value of one file is that file's own; files merge key by key, the
// later winning, and nothing after a file that stops counts; a later
// "AllowSuspend=yes" in [Sleep] allows suspend unless the file stopped before
// it, and then changes nothing.
#include "fuzz/check.h"
#include "tools/pmset/sleepconf.h"

namespace {

using pmset::sleepconf::FileResult;
using pmset::sleepconf::Settings;

bool Same(const Settings& a, const Settings& b) {
  return a.allow_suspend == b.allow_suspend && a.allow_hibernation == b.allow_hibernation &&
         a.allow_suspend_then_hibernate == b.allow_suspend_then_hibernate &&
         a.allow_hybrid_sleep == b.allow_hybrid_sleep;
}

bool Same(const FileResult& a, const FileResult& b) {
  return a.stopped == b.stopped && Same(a.settings, b.settings);
}

// The tool's merge over its files in order: each file's assignments over the
// earlier ones, and a file that stops ends the configuration.
Settings Effective(std::initializer_list<std::string_view> files) {
  Settings effective;
  for (std::string_view text : files) {
    FileResult r = pmset::sleepconf::ParseFile(text);
    pmset::sleepconf::Apply(effective, r.settings);
    if (r.stopped) break;
  }
  return effective;
}

// One key: the later file's value where it sets one, else the earlier's.
std::optional<bool> Later(std::optional<bool> first, std::optional<bool> second) {
  return second.has_value() ? second : first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, second] = fuzz::SplitAtNul(fuzz::Bytes(data, size));

  const FileResult a = pmset::sleepconf::ParseFile(first);
  fuzz::Check(Same(a, pmset::sleepconf::ParseFile(first)), "parsing is deterministic");
  fuzz::Check(Same(Effective({first}), a.settings), "one file's effective value is its own");

  const FileResult b = pmset::sleepconf::ParseFile(second);
  const Settings both = Effective({first, second});
  if (a.stopped) {
    fuzz::Check(Same(both, a.settings), "nothing after a stopped file counts");
  } else {
    const Settings& x = a.settings;
    const Settings& y = b.settings;
    fuzz::Check(both.allow_suspend == Later(x.allow_suspend, y.allow_suspend) &&
                    both.allow_hibernation == Later(x.allow_hibernation, y.allow_hibernation) &&
                    both.allow_suspend_then_hibernate ==
                        Later(x.allow_suspend_then_hibernate, y.allow_suspend_then_hibernate) &&
                    both.allow_hybrid_sleep == Later(x.allow_hybrid_sleep, y.allow_hybrid_sleep),
                "the later file wins key by key");
  }

  // The empty line ends any continuation the text leaves open.
  std::string allowed(first);
  allowed += "\n\n[Sleep]\nAllowSuspend=yes\n";
  const FileResult c = pmset::sleepconf::ParseFile(allowed);
  if (a.stopped) {
    fuzz::Check(Same(c, a), "nothing after the stop counts");
  } else {
    fuzz::Check(!c.stopped && c.settings.allow_suspend == true, "a later AllowSuspend=yes allows");
    fuzz::Check(!pmset::sleepconf::SuspendForbidden(c.settings), "suspend is not forbidden");
    Settings rest = c.settings;
    rest.allow_suspend = a.settings.allow_suspend;
    fuzz::Check(Same(rest, a.settings), "the other keys keep their values");
  }
  return 0;
}
