#pragma once
// What the system says about the main display's refresh: the rate of its
// current mode and the nominal period of a display link on it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct DisplayLinkPeriod {
  std::int64_t time_value = 0;
  std::int32_t time_scale = 0;
  bool indefinite = false;
};

struct DisplayRefresh {
  std::optional<double> mode_rate_hz;            // nothing: no display mode known
  std::optional<DisplayLinkPeriod> link_period;  // nothing: no display link could be made
};

// The Linux layer reads the preferred timing of the first connected display
// from its EDID (/sys/class/drm); it has no display link. Without a connected
// display both facts are absent.
DisplayRefresh read_main_display_refresh();

namespace drm {
// Refresh rate of the first detailed timing of an EDID base block.
std::optional<double> edid_refresh_hz(std::string_view edid);
}  // namespace drm

}  // namespace platform
