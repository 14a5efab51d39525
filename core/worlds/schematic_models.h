#pragma once
// The textured preview of a schematic: every distinct block state baked once
// from the instance's own block models and textures, all textures packed into
// one atlas, and one mesh of the grid's visible faces.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/worlds/schematic_assets.h"
#include "core/worlds/schematic_geometry.h"

namespace worlds::schematics {

struct Grid;
struct RenderBudget;

inline constexpr std::string_view kNoBlockStates = "原理图没有可读取的方块状态";
inline constexpr std::string_view kTooManyMeshFaces =
    "精确模型外露面超过 {} 个，请使用更小的原理图。";
inline constexpr std::string_view kWarningWithFallbacks =
    "使用本机游戏模型和材质；{} "
    "处模型或材质使用兼容外观。动态渲染器、动画与生物群系颜色为静态近似。";
inline constexpr std::string_view kWarning =
    "使用本机游戏模型和材质；动画与生物群系颜色为静态近似。";

inline constexpr std::string_view kTexturedMeshFormat = "xyz-uv-rgba24";
inline constexpr std::uint64_t kMaxBakedFaces = 65'536;  // over all palette entries

// The textured mesh ("xyz-uv-rgba24": six vertices a face, each x, y, z, u,
// v as little-endian floats and red, green, blue, alpha bytes) and its atlas.
struct Rendered {
  std::string mesh_base64;
  std::string atlas_data_url;  // "data:image/png;base64,..."
  std::string warning;
  std::uint64_t faces = 0;
};

// The parts of a grid the baker reads: its box (x, y, z), palette (entry 0
// is air), and per cell the palette index and colour (0 for an empty cell),
// in the grid's cell order.
struct BlockBox {
  Dimensions dimensions;
  std::span<const std::string> palette;
  std::span<const std::uint16_t> cells;
  std::span<const CellColor> colors;
};

// Fails only for what ends the whole preview; a block state or texture that
// cannot be baked is drawn as a plain cube and counted in the warning.
Result<Rendered> render_assets(Assets& assets, const BlockBox& box, std::uint64_t max_faces);

// The same for a parsed grid, with the budget's `max_faces`.
Result<Rendered> render_assets(Assets& assets, const Grid& grid, const RenderBudget& budget);

}  // namespace worlds::schematics
