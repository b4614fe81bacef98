#include "platform/activity/activity.h"

namespace activity {

namespace {

class NoEffect final : public Activities {
 public:
  std::unique_ptr<Token> Begin(std::uint64_t, std::string_view) override {
    return std::make_unique<Token>();
  }
};

}  // namespace

std::shared_ptr<Activities> DefaultActivities() { return std::make_shared<NoEffect>(); }

}  // namespace activity
