// The user's running applications and the opening of links with the
// desktop's handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace apps {

// The values match the system's own activation policies.
enum class ActivationPolicy : int {
  kRegular = 0,     // an application with windows the user works with
  kAccessory = 1,   // helpers without a main window
  kProhibited = 2,  // background-only
};

struct RunningApplication {
  ActivationPolicy policy = ActivationPolicy::kRegular;
  std::string bundle;  // the application's identifier, "" when it has none
  std::string name;    // its display name, "" when it has none
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // In the order the system reports them.
  virtual std::vector<RunningApplication> RunningApplications() = 0;
  virtual base::Error OpenURL(std::string_view url) = 0;
};

inline constexpr std::string_view kDesktopOpener = "/usr/bin/xdg-open";

// Hands `url` to `opener` as its only argument (no shell), in a session of
// its own so that it outlives nothing of ours; does not wait for it. An error
// when the URL has no scheme or holds control characters, or the opener
// cannot be started.
base::Error OpenWithOpener(std::string_view url, std::string_view opener = kDesktopOpener);

}  // namespace apps
