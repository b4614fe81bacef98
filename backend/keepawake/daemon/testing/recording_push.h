// A status push that records what the engine side hands it (tests only).
#pragma once

#include <string>
#include <vector>

#include "keepawake/daemon/engine_side.h"

namespace keepawake::daemon::testing {

struct Notification {
  std::string json;
  engine::Peer to;
};

class RecordingPush : public StatusPush {
 public:
  void quorGuardNotify(EncodedReply reply, const engine::Peer& to) override {
    notifications.push_back({std::move(reply.text), to});
  }
  bool Flush(std::chrono::milliseconds /*limit*/) override { return true; }  // recorded at once
  std::vector<Notification> notifications;
};

}  // namespace keepawake::daemon::testing
