/*
 * Finds the main display's refresh rate by going through the connectors under /sys/class/drm in
 * sorted path order and decoding the EDID of those that are connected. The first one that yields a
 * rate is the answer.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/display_refresh.h"

namespace platform {

namespace drm {

std::optional<double> edid_refresh_hz(std::string_view edid) {
  static constexpr unsigned char kHeader[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 ||
      !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
    return std::nullopt;
  auto byte = [&](std::size_t at) -> unsigned { return static_cast<unsigned char>(edid[at]); };
  // The four 18-byte descriptors start at 54, 72, 90 and 108, and the last ends at 126.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const unsigned clock_10khz = byte(at) | byte(at + 1) << 8;
    if (clock_10khz == 0) continue;  // a display descriptor, not a timing
    // Active plus blanking pixels, whose upper four bits share one byte: 0x80, 0x18, 0x71 give
    // 0x780 + 0x118 = 1920 + 280 = 2200.
    const unsigned h_total =
        (byte(at + 2) | (byte(at + 4) & 0xF0) << 4) + (byte(at + 3) | (byte(at + 4) & 0x0F) << 8);
    const unsigned v_total =
        (byte(at + 5) | (byte(at + 7) & 0xF0) << 4) + (byte(at + 6) | (byte(at + 7) & 0x0F) << 8);
    if (h_total == 0 || v_total == 0) return std::nullopt;
    // For example 14850 * 10000 / (2200 * 1125) = 60 Hz.
    return clock_10khz * 10000.0 / (static_cast<double>(h_total) * v_total);
  }
  return std::nullopt;
}

}  // namespace drm

DisplayRefresh read_main_display_refresh() {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> connectors;
  // With the error code overload a missing folder gives an empty loop instead of an exception. The
  // dash keeps connectors such as "card0-HDMI-A-1" and passes over "card0" itself.
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", error))
    if (entry.path().filename().string().find('-') != std::string::npos)
      connectors.push_back(entry.path());
  std::sort(connectors.begin(), connectors.end());
  for (const auto& connector : connectors) {
    std::ifstream status(connector / "status");
    std::string state;
    if (!(status >> state) || state != "connected") continue;
    std::ifstream in(connector / "edid", std::ios::binary);
    std::string edid(std::istreambuf_iterator<char>(in), {});
    if (auto rate = drm::edid_refresh_hz(edid)) return DisplayRefresh{rate, std::nullopt};
  }
  return {};
}

}  // namespace platform
