#include "core/base/wall_clock.h"

#include <chrono>

namespace base {
namespace {

template <class Unit>
std::uint64_t since_epoch() {
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t seconds() {
  return since_epoch<std::chrono::seconds>();
}
std::uint64_t millis() {
  return since_epoch<std::chrono::milliseconds>();
}

}  // namespace base
