// The stand-in's two settings and the text file that keeps them: one
// "name value" line each, a missing line meaning 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pmset {

struct Settings {
  bool sleep_disabled = false;     // "SleepDisabled"
  bool battery_low_power = false;  // battery "lowpowermode"
};

// A missing file (or directory) reads as both settings off. The file itself
// is never followed through a symbolic link and must be a regular file.
base::Result<Settings> Load(const std::string& path);

// Replaces the file atomically with a root-owned file of mode 0644 in a
// directory that only root may write, creating the directory (0755) when
// missing. `change` runs on the current settings under the directory's lock,
// so concurrent changes are not lost.
base::Error Update(const std::string& path, const std::function<void(Settings&)>& change);

std::string Format(const Settings& s);
base::Result<Settings> Parse(std::string_view text);

}  // namespace pmset
