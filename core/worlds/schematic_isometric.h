#pragma once
// The small isometric picture of a schematic: its cells down-sampled to at
// most about 32,768 boxes, the three faces turned to the viewer drawn as
// flat-shaded triangles with a depth test, encoded as a PNG data URL.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/worlds/schematic_geometry.h"

namespace worlds::schematics {

inline constexpr std::uint32_t kThumbnailPixels = 128;

// RGBA rows from the top, and a depth per pixel (larger is nearer).
struct Canvas {
  std::array<std::uint8_t, kThumbnailPixels * kThumbnailPixels * 4> pixels{};
  std::array<float, kThumbnailPixels * kThumbnailPixels> depth;
  Canvas();
};

struct ScreenPoint {
  float x = 0;
  float y = 0;
  float depth = 0;
};

// The down-sampling step: the smallest s for which s^3 x 32,768 boxes hold
// every cell (at least 1).
std::uint32_t thumbnail_step(std::uint64_t cells);

// "data:image/png;base64,..." of the 128 x 128 picture of a box whose cells
// have these colours (cell order), or the encoder's failure.
Result<std::string> draw_thumbnail(const Dimensions& box, std::span<const CellColor> colors);

// Fills one triangle with a packed colour where it is nearer than what is
// already drawn.
void triangle(const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c, CellColor color,
              Canvas& canvas);

}  // namespace worlds::schematics
