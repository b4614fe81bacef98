// Records the status pushes the engine side hands to quorGuardNotify (a
// stand-in for the native service, linked into tests only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keepawake::testing {

struct Notification {
  std::string json;
  std::uint32_t uid;
  std::int32_t pid;
  std::uint64_t start;
};

std::vector<Notification>& Notifications();

}  // namespace keepawake::testing
