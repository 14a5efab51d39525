#pragma once
// The time limits of the download layer, in one place so that a test build
// can shorten them instead of waiting them out.

#include <chrono>
#include <cstdint>

namespace net {

struct Timing {
  std::chrono::milliseconds probe{5'000};              // range probe, until its head
  std::chrono::milliseconds head{8'000};               // a transfer or segment, until its head
  std::chrono::milliseconds piece{10'000};             // between body pieces
  std::chrono::milliseconds metadata_attempt{12'000};  // one metadata fetch, whole
  std::chrono::milliseconds reachability{4'000};       // one connectivity probe, whole
  std::chrono::seconds low_speed_window{10};
  std::uint64_t low_speed_bytes_per_second = 32'768;
};

const Timing& timing();

#ifdef KESTROVE_TESTING
// Replaces the limits for its lifetime. Not for use while transfers run.
class ScopedTiming {
 public:
  explicit ScopedTiming(const Timing& replacement);
  ~ScopedTiming();
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  Timing replacement_;
  const Timing* previous_;
};
#endif

// The low-speed rule of a single stream: over a window of at least the
// window's whole seconds, fewer than the rate's bytes per whole second is
// too slow; otherwise the window starts again.
class SpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  SpeedWindow(Clock::time_point start, const Timing& limits)
      : start_(start), window_(limits.low_speed_window), rate_(limits.low_speed_bytes_per_second) {}

  // Counts a piece that arrived at `now`; false when the window was too slow.
  bool add(std::uint64_t bytes, Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::seconds window_;
  std::uint64_t rate_;
  std::uint64_t count_ = 0;
};

}  // namespace net
