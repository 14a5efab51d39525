#include "core/worlds/schematic_isometric.h"

#include <limits>

namespace worlds::schematics {

Canvas::Canvas() {
  depth.fill(-std::numeric_limits<float>::infinity());
}

Result<std::string> draw_thumbnail(const Dimensions&, std::span<const CellColor>) {
  return fail("unfinished");
}

void triangle(const ScreenPoint&, const ScreenPoint&, const ScreenPoint&, CellColor, Canvas&) {}

}  // namespace worlds::schematics
