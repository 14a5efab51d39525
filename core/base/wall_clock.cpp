/*
 * Reads the system clock as an unsigned count since the epoch; test builds can pin the seconds
 * through an atomic shared by all threads.
 */
#include "core/base/wall_clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace base {
namespace {

#ifdef KESTROVE_TESTING
// The largest value means "not held", so it can't itself be held.
constexpr std::uint64_t kNotHeld = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> held{kNotHeld};
#endif

template <class Unit>
std::uint64_t since_epoch() {
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t seconds() {
#ifdef KESTROVE_TESTING
  // One load serves both test and return, so a concurrent release can't leak the marker out.
  if (std::uint64_t at = held.load(); at != kNotHeld) return at;
#endif
  return since_epoch<std::chrono::seconds>();
}
std::uint64_t millis() {
  return since_epoch<std::chrono::milliseconds>();
}

#ifdef KESTROVE_TESTING
void hold_seconds(std::optional<std::uint64_t> at) {
  held.store(at ? *at : kNotHeld);
}
#endif

}  // namespace base
