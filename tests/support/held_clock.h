#pragma once
// The core's wall-clock seconds held where a test puts them, for the
// holder's lifetime: ages and expiries without waiting.

#include <cstdint>

#include "core/base/wall_clock.h"

namespace test_support {

class HeldClock {
 public:
  explicit HeldClock(std::uint64_t start) : now_(start) { base::hold_seconds(now_); }
  ~HeldClock() { base::hold_seconds(std::nullopt); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;

  std::uint64_t now() const { return now_; }
  void set(std::uint64_t at) { base::hold_seconds(now_ = at); }
  void advance(std::int64_t seconds) { set(now_ + static_cast<std::uint64_t>(seconds)); }

 private:
  std::uint64_t now_;
};

}  // namespace test_support
