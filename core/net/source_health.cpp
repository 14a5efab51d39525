/*
 * Keeps for each failed origin the clock second at which its cooling ends, in one map behind a
 * lock that failed() writes and order() reads. An expired entry stops counting by comparison with
 * the clock, without being removed. The free functions share one process-wide instance.
 */
#include "core/net/source_health.h"

#include <algorithm>
#include <chrono>

#include "core/base/wall_clock.h"
#include "core/net/allow_list.h"

namespace net {

std::int64_t SourceHealth::wall_clock_seconds() {
  return static_cast<std::int64_t>(base::seconds());
}

void SourceHealth::failed(std::string_view url, std::string_view message) {
  for (std::string_view harmless : {"HTTP 404", "HTTP 400", "已取消"})
    if (message.find(harmless) != std::string_view::npos) return;
  auto key = origin_key(url);
  auto map = cooling_until_.lock();
  // Without the map the failure goes unrecorded, and order() likewise hands its list back
  // unchanged.
  if (!map) return;
  (**map)[std::move(key)] = clock_() + kCoolingSeconds;
}

std::vector<std::string> SourceHealth::order(std::vector<std::string> urls) {
  auto map = cooling_until_.lock();
  // Nothing cooling (the usual case): no URL needs parsing.
  if (!map || (*map)->empty()) return urls;
  const auto now = clock_();
  auto cooling = [&](const std::string& url) {
    auto it = (*map)->find(origin_key(url));
    // The end is exclusive: a failure at second 1000 cools the origin through 1089, not at 1090.
    return it != (*map)->end() && now < it->second;
  };
  std::stable_partition(urls.begin(), urls.end(),
                        [&](const std::string& url) { return !cooling(url); });
  return urls;
}

SourceHealth& source_health() {
  static SourceHealth HEALTH;
  return HEALTH;
}

void source_failed(std::string_view url, std::string_view message) {
  source_health().failed(url, message);
}

std::vector<std::string> healthy_order(std::vector<std::string> urls) {
  return source_health().order(std::move(urls));
}

}  // namespace net
