/*
 * Picks light video options that suit a game version and a frame limit that suits the display.
 * changes assembles the list: it classifies the version text by minor number, year or weekly
 * snapshot, and lets clouds choose the spelling of one value. A text that fits none of these
 * schemes still gets the five basic entries. refresh_rate passes the system's reading to
 * refresh_rate_from, which settles on the fallback when the reading is unusable.
 */
#include "core/game/launch/video_defaults.h"

#include <algorithm>
#include <cmath>

#include "core/base/decimal.h"
#include "core/base/json.h"

namespace game::launch {

namespace {

// The year of a weekly snapshot name such as 22w13a.
std::optional<std::uint32_t> snapshot_year(std::string_view version) {
  // The test relies on fixed positions: 22w13a has 'w' at index 2 and yields 22, while 1.20.1 has
  // '2' there and yields nothing.
  if (version.size() <= 2 || version[2] != 'w') return std::nullopt;
  return base::parse_decimal<std::uint32_t>(version.substr(0, 2));
}

bool snapshot_from(std::string_view version, std::uint32_t year) {
  auto found = snapshot_year(version);
  return found && *found >= year;
}

std::optional<std::uint32_t> rounded_rate(double rate) {
  // The range is checked before rounding, so 9.6 is refused rather than raised to 10, and the cast
  // cannot overflow.
  if (!std::isfinite(rate) || rate < 10 || rate > 1000) return std::nullopt;
  return static_cast<std::uint32_t>(std::round(rate));
}

}  // namespace

std::optional<std::uint32_t> minor(std::string_view version) {
  if (version.size() < 2 || !version.starts_with("1.")) return std::nullopt;
  std::string_view rest = version.substr(2);
  // Cutting at the dot and then at the hyphen turns 1.20.1 into 20 and 1.21-pre1 into 21; if
  // neither is found, the whole rest is kept.
  rest = rest.substr(0, rest.find('.'));
  rest = rest.substr(0, rest.find('-'));
  return base::parse_decimal<std::uint32_t>(rest);
}

bool calendar(std::string_view version) {
  auto year = base::parse_decimal<std::uint32_t>(version.substr(0, version.find('.')));
  return year && *year >= 26;
}

bool simulation(std::string_view version) {
  auto number = minor(version);
  if (number && *number >= 18) return true;
  if (calendar(version) || snapshot_from(version, 22)) return true;
  // Comparing as text works because weeks have two digits: "21w40" passes and "21w08" does not.
  // The prefix test is the upper bound, since other texts may also sort after "21w37".
  return version.size() >= 5 && version.substr(0, 5) >= "21w37" && version.starts_with("21w");
}

// The value "fast" comes out quoted for 1.20.1, bare for 1.12.2 and as true for 1.7.10.
std::string clouds(std::string_view version, std::string_view value) {
  auto number = minor(version);
  if ((number && *number >= 19) || calendar(version) || snapshot_from(version, 22))
    return json::quoted(value);
  if (number && *number < 8 && value == "fast") return "true";
  return std::string(value);
}

std::uint32_t refresh_rate_from(const platform::DisplayRefresh& display) {
  // A mode rate below 10, such as 0, falls through to the link period. One above 1,000 gives the
  // fallback at once, without consulting the period.
  if (display.mode_rate_hz && *display.mode_rate_hz >= 10)
    return rounded_rate(*display.mode_rate_hz).value_or(kFallbackRefreshRate);
  if (!display.link_period) return kFallbackRefreshRate;
  const auto& period = *display.link_period;
  if (period.time_value <= 0 || period.time_scale <= 0 || period.indefinite)
    return kFallbackRefreshRate;
  // The period is time_value / time_scale seconds, so the rate is its inverse: 1001 over 60000
  // gives 59.94, rounded to 60.
  return rounded_rate(static_cast<double>(period.time_scale) /
                      static_cast<double>(period.time_value))
      .value_or(kFallbackRefreshRate);
}

std::uint32_t refresh_rate() {
  return refresh_rate_from(platform::read_main_display_refresh());
}

Changes changes(std::string_view version, std::uint32_t refresh_rate) {
  auto number = minor(version);
  const bool by_year = calendar(version);
  Changes out = {
      {"maxFps", std::to_string(std::clamp<std::uint32_t>(refresh_rate, 10, 1000))},
      {"fancyGraphics", "false"},
      {"particles", "1"},
      {"renderClouds", clouds(version, "fast")},
      {"enableVsync", "false"},
  };
  if ((number && *number >= 16) || by_year) out.emplace_back("graphicsMode", "0");
  if (by_year) out.emplace_back("graphicsPreset", "\"fast\"");
  if (simulation(version)) out.emplace_back("simulationDistance", "5");
  if (number && *number < 8) out.emplace_back("clouds", "true");
  return out;
}

}  // namespace game::launch
