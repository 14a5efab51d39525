/*
 * Hands out the download time limits through one atomic pointer, which a test build can swap, and
 * judges whether a stream is too slow.
 */
#include "core/net/transfer_timing.h"

#include <atomic>

namespace net {
namespace {
const Timing kDefaults{};
std::atomic<const Timing*> current{&kDefaults};
}  // namespace

const Timing& timing() {
  return *current.load();
}

#ifdef KESTROVE_TESTING
ScopedTiming::ScopedTiming(const Timing& replacement)
    : replacement_(replacement), previous_(current.exchange(&replacement_)) {}
ScopedTiming::~ScopedTiming() {
  current.store(previous_);
}
#endif

bool SpeedWindow::add(std::uint64_t bytes, Clock::time_point now) {
  count_ += bytes;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  if (seconds < window_) return true;
  // At 10.9 s the truncated 10 seconds need 327,680 bytes by default.
  if (count_ < static_cast<std::uint64_t>(seconds.count()) * rate_) return false;
  count_ = 0;
  start_ = now;
  return true;
}

}  // namespace net
