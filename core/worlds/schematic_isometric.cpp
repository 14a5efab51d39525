/*
 * Draws a schematic's thumbnail: cells are reduced to coarser boxes, the uncovered east, top and
 * south faces of each box are projected onto the 128 x 128 canvas, and each face goes to
 * triangle() in two halves. The depth buffer settles which face shows at a pixel, so the boxes
 * need no sorting. Colour 0 means an empty cell throughout, and pixels no triangle reaches stay
 * transparent in the PNG.
 */
#include "core/worlds/schematic_isometric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/data_url.h"
#include "core/worlds/preview_images.h"

namespace worlds::schematics {
namespace {

constexpr std::uint64_t kBoxTarget = 32'768;
// The drawing fits within 112 of the 128 pixels, leaving at least 8 clear at each edge.
constexpr float kSpan = 112.0f;
constexpr float kCentre = 64.0f;
constexpr int kLast = static_cast<int>(kThumbnailPixels) - 1;

// The three faces turned to the viewer, with the picture's own light.
struct VisibleFace {
  Direction direction;
  float shade;
};
constexpr std::array<VisibleFace, 3> kVisibleFaces{{{kEast, 0.73f}, {kUp, 1.0f}, {kSouth, 0.88f}}};

}  // namespace

std::uint32_t thumbnail_step(std::uint64_t cells) {
  // The floating-point root is only a first guess; the integer loops below settle exact cubes, so
  // 262,144 cells (8 * 32,768) give 2 and one more cell gives 3.
  auto s = static_cast<std::uint64_t>(
      std::ceil(std::cbrt(static_cast<double>(cells) / static_cast<double>(kBoxTarget))));
  s = std::max<std::uint64_t>(s, 1);
  while (s > 1 && (s - 1) * (s - 1) * (s - 1) * kBoxTarget >= cells) --s;
  while (s * s * s * kBoxTarget < cells) ++s;
  return static_cast<std::uint32_t>(s);
}

namespace {

std::uint8_t shaded(CellColor colour, unsigned shift, float shade) {
  const float value = static_cast<float>((colour >> shift) & 0xFF) * shade;
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

}  // namespace

Canvas::Canvas() {
  // Below every finite depth, so the first triangle to reach a pixel passes the strict test.
  depth.fill(-std::numeric_limits<float>::infinity());
}

void triangle(const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c, CellColor colour,
              Canvas& canvas) {
  const float area = (b.y - a.y) * (c.x - a.x) - (b.x - a.x) * (c.y - a.y);
  // Rejects slivers before the divisions by area; written negated so that a NaN area returns too.
  if (!(std::fabs(area) >= 0.00001f)) return;
  const float low_x = std::fmin(std::fmin(a.x, b.x), c.x);
  const float high_x = std::fmax(std::fmax(a.x, b.x), c.x);
  const float low_y = std::fmin(std::fmin(a.y, b.y), c.y);
  const float high_y = std::fmax(std::fmax(a.y, b.y), c.y);
  // Clamped while still float, since converting an out-of-range float to int is undefined; a
  // triangle wholly outside leaves an empty range.
  const float first_column = std::max(0.0f, std::floor(low_x));
  const float last_column = std::min(static_cast<float>(kLast), std::ceil(high_x));
  const float first_row = std::max(0.0f, std::floor(low_y));
  const float last_row = std::min(static_cast<float>(kLast), std::ceil(high_y));
  if (!(first_column <= last_column) || !(first_row <= last_row)) return;
  const std::array<std::uint8_t, 4> rgba{
      static_cast<std::uint8_t>(colour & 0xFF), static_cast<std::uint8_t>(colour >> 8 & 0xFF),
      static_cast<std::uint8_t>(colour >> 16 & 0xFF), static_cast<std::uint8_t>(colour >> 24)};
  for (int j = static_cast<int>(first_row); j <= static_cast<int>(last_row); ++j) {
    const float py = static_cast<float>(j) + 0.5f;
    for (int i = static_cast<int>(first_column); i <= static_cast<int>(last_column); ++i) {
      const float px = static_cast<float>(i) + 0.5f;
      // Barycentric weights at the pixel centre. Dividing by the signed area makes the inside
      // positive for either winding.
      const float wa = ((px - b.x) * (c.y - b.y) - (py - b.y) * (c.x - b.x)) / area;
      const float wb = ((px - c.x) * (a.y - c.y) - (py - c.y) * (a.x - c.x)) / area;
      const float wc = 1.0f - wa - wb;
      // The slack lets both triangles of a face claim pixel centres on their shared diagonal, so
      // rounding leaves no gap.
      if (wa < -0.001f || wb < -0.001f || wc < -0.001f) continue;
      const float depth = wa * a.depth + wb * b.depth + wc * c.depth;
      const std::size_t at = static_cast<std::size_t>(j) * kThumbnailPixels + i;
      if (!(depth > canvas.depth[at])) continue;
      canvas.depth[at] = depth;
      std::copy(rgba.begin(), rgba.end(), canvas.pixels.begin() + at * 4);
    }
  }
}

Result<std::string> draw_thumbnail(const Dimensions& box, std::span<const CellColor> colors) {
  const std::uint32_t s = thumbnail_step(box.cells());
  // Rounded up so that the last cells get a box: 5 wide with step 2 makes 3.
  const Dimensions boxes{(box.x + s - 1) / s, (box.y + s - 1) / s, (box.z + s - 1) / s};
  std::vector<CellColor> sampled(boxes.cells(), 0);
  for (std::size_t i = 0; i < colors.size(); ++i) {
    if (colors[i] == 0) continue;
    const CellPosition at = cell_position(box, i);
    // Later cells overwrite earlier ones, so the box takes the colour of its last non-empty cell
    // in cell order, one from its highest non-empty layer.
    sampled[cell_index(boxes, at.x / s, at.y / s, at.z / s)] = colors[i];
  }

  const float w = static_cast<float>(boxes.x);
  const float h = static_cast<float>(boxes.y);
  const float l = static_cast<float>(boxes.z);
  // The projection spans (w + l) * k across and ((w + l) / 2 + h) * k down, and the smaller scale
  // fits both. One cube gives min(112 / 2, 112 / 2) = 56; ox and oy then put the middle of that
  // extent at 64.
  const float k = std::min(kSpan / (w + l), kSpan / ((w + l) / 2 + h));
  const float ox = kCentre - (w - l) * k / 2;
  const float oy = kCentre - ((w + l) / 2 - h) * k / 2;
  auto screen = [&](float x, float y, float z) {
    return ScreenPoint{(x - z) * k + ox, ((x + z) / 2 - y) * k + oy, x + y + z};
  };

  auto canvas = std::make_unique<Canvas>();
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    const CellColor colour = sampled[i];
    if (colour == 0) continue;
    const CellPosition at = cell_position(boxes, i);
    const auto around = neighbors(boxes, i);
    for (const VisibleFace& visible : kVisibleFaces) {
      const Neighbor& next = around[visible.direction];
      if (next.present && sampled[next.index] != 0) continue;
      const Face& face = kFaces[visible.direction];
      std::array<ScreenPoint, 4> corners;
      for (std::size_t n = 0; n < 4; ++n)
        corners[n] = screen(static_cast<float>(at.x + face.corners[n][0]),
                            static_cast<float>(at.y + face.corners[n][1]),
                            static_cast<float>(at.z + face.corners[n][2]));
      const CellColor lit = CellColor{shaded(colour, 0, visible.shade)} |
                            CellColor{shaded(colour, 8, visible.shade)} << 8 |
                            CellColor{shaded(colour, 16, visible.shade)} << 16 | 0xFF000000u;
      triangle(corners[0], corners[1], corners[2], lit, *canvas);
      triangle(corners[0], corners[2], corners[3], lit, *canvas);
    }
  }
  KS_TRY_ASSIGN(std::string png,
                encode(kThumbnailPixels, kThumbnailPixels, std::span(canvas->pixels)));
  return base::data_url("image/png", png);
}

}  // namespace worlds::schematics
