#include "platform/location/location.h"

namespace location {

namespace {

class Always final : public Manager {
 public:
  Authorization Status() override { return Authorization::kAuthorizedAlways; }
  void RequestWhenInUse() override {}
  void SetDelegate(std::function<void()>) override {}
};

}  // namespace

std::shared_ptr<Manager> DefaultManager() { return std::make_shared<Always>(); }

}  // namespace location
