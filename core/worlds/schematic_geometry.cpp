/*
 * Turns a cell index into its six neighbours by plain index arithmetic, and a block state name
 * into a packed colour after checking its length and characters.
 */
#include "core/worlds/schematic_geometry.h"

#include <string>

#include "core/worlds/world_export_data.h"

namespace worlds::schematics {
namespace {

bool name_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_:/.[]=-,").find(c) != std::string_view::npos;
}

}  // namespace

std::array<Neighbor, kDirections> neighbors(const Dimensions& box, std::size_t index) {
  const std::size_t width = box.x;
  const std::size_t layer = width * box.z;
  const std::size_t x = index % width;
  const std::size_t z = (index / width) % box.z;
  const std::size_t y = index / layer;
  // Entries follow Direction order. The index of an absent neighbour may have wrapped (0 - 1), so
  // present must be tested first. In a 3 x 2 x 2 box, index 7 is x 1, y 1, z 0: down is 1, south
  // 10, north absent.
  return {{
      {x != 0, index - 1},
      {x + 1 < width, index + 1},
      {index >= layer, index - layer},
      {y + 1 < box.y, index + layer},
      {z != 0, index - width},
      {z + 1 < box.z, index + width},
  }};
}

Result<CellColor> color(std::string_view name) {
  if (name.empty() || name.size() > kMaxBlockNameBytes) return fail(std::string(kBadBlockName));
  for (char c : name)
    if (!name_character(c)) return fail(std::string(kBadBlockName));
  std::string full = name.find(':') == std::string_view::npos ? "minecraft:" + std::string(name)
                                                              : std::string(name);
  // Emptiness ignores the properties, so structure_void[x=1] is empty too; the colour lookup gets
  // the full state.
  const std::string_view base = std::string_view(full).substr(0, full.find('['));
  if (world_export_data::air(base) || base == "minecraft:structure_void") return CellColor{0};
  const auto rgb = world_export_data::color(full);
  // The alpha keeps a black block from packing to 0, the empty cell.
  return CellColor{rgb[0]} | CellColor{rgb[1]} << 8 | CellColor{rgb[2]} << 16 | 0xFF000000u;
}

}  // namespace worlds::schematics
