#pragma once
// Light video settings for a fresh instance, written the way the instance's
// game version reads its options.txt, and the main display's refresh rate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/display_refresh.h"

namespace game::launch {

inline constexpr std::uint32_t kFallbackRefreshRate = 60;

using Changes = std::vector<std::pair<std::string, std::string>>;

// The number after "1." of a classic version text (1.20.1 → 20).
std::optional<std::uint32_t> minor(std::string_view version);
// Versions named by year (26.1 and later).
bool calendar(std::string_view version);
// Whether the version has the simulation distance option.
bool simulation(std::string_view version);
// `value` written as that version's renderClouds expects it.
std::string clouds(std::string_view version, std::string_view value);

// Refresh rate of the main display in Hz, 10 to 1,000; 60 when unknown.
std::uint32_t refresh_rate();
// The same from what the system reported.
std::uint32_t refresh_rate_from(const platform::DisplayRefresh& display);

// The options.txt values in their order.
Changes changes(std::string_view version, std::uint32_t refresh_rate);

}  // namespace game::launch
