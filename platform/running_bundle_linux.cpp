/*
 * Hands out an object whose bundle query answers nothing, so callers need no null check.
 */
#include "platform/running_bundle.h"

namespace platform {

namespace {

class NoBundle : public RunningBundle {
 public:
  std::optional<MainBundle> main_bundle() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<RunningBundle> running_bundle() {
  return std::make_unique<NoBundle>();
}

}  // namespace platform
