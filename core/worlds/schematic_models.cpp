// The textured preview of a whole grid.

#include "core/worlds/schematic_models.h"

namespace worlds::schematics {

Result<Rendered> render_assets(Assets&, const BlockBox&, std::uint64_t) {
  return fail(std::string(kNoBlockStates));
}

}  // namespace worlds::schematics
