#pragma once
// A short memory of sources that just failed: a failing origin cools for
// 90 s, and candidate lists put cooling origins behind the others.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/guarded.h"

namespace net {

inline constexpr std::int64_t kCoolingSeconds = 90;

class SourceHealth {
 public:
  // Whole seconds since the Unix epoch (0 before it).
  using Clock = std::function<std::int64_t()>;
  static std::int64_t wall_clock_seconds();

  explicit SourceHealth(Clock clock = wall_clock_seconds) : clock_(std::move(clock)) {}

  // Remembers that `url`'s origin just failed with `message`. Missing
  // files, bad requests and cancellations do not count against a source.
  void failed(std::string_view url, std::string_view message);

  // `urls` with cooling origins moved behind the others, order kept within each group.
  std::vector<std::string> order(std::vector<std::string> urls);

  // Lets tests reproduce a holder that failed while holding the lock, and
  // start from an empty memory.
  void break_for_test() { cooling_until_.break_for_test(); }
  void forget_for_test() {
    if (auto map = cooling_until_.lock()) (*map)->clear();
  }

 private:
  Clock clock_;
  base::Guarded<std::unordered_map<std::string, std::int64_t>> cooling_until_;
};

// The process-wide memory that the download layer uses.
SourceHealth& source_health();

void source_failed(std::string_view url, std::string_view message);
std::vector<std::string> healthy_order(std::vector<std::string> urls);

}  // namespace net
