// Process activities: a token that tells the system that user-initiated work
// is under way, held for as long as the work lasts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace activity {

// User-initiated work that still lets the system sleep when idle.
inline constexpr std::uint64_t kUserInitiatedAllowingIdleSystemSleep = 0x00EFFFFF;

// Ends the activity when destroyed.
class Token {
 public:
  virtual ~Token() = default;
};

class Activities {
 public:
  virtual ~Activities() = default;
  virtual std::unique_ptr<Token> Begin(std::uint64_t options, std::string_view reason) = 0;
};

// Linux has nothing to tell: the token has no effect.
std::shared_ptr<Activities> DefaultActivities();

}  // namespace activity
