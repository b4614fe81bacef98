// A status push that records what the engine side hands it (tests only).
#pragma once

#include <string>
#include <vector>

#include "keepawake/daemon/engine_side.h"

namespace keepawake::testing {

struct Notification {
  std::string json;
  Peer to;
};

class RecordingPush : public StatusPush {
 public:
  void quorGuardNotify(EncodedReply reply, const Peer& to) override {
    notifications.push_back({std::move(reply.text), to});
  }
  bool quorGuardFlush(std::chrono::milliseconds /*limit*/) override {
    return true;
  }  // recorded at once
  std::vector<Notification> notifications;
};

}  // namespace keepawake::testing
