// The schematic parser: any bytes are a grid or one refusal sentence, and a
// grid is consistent with itself and the budget in force.
#include <cstdlib>

#include "core/worlds/schematic_grid.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace schematics = worlds::schematics;
  auto grid = schematics::parse(fuzz::text(data, size), "schem");
  if (!grid) {
    if (grid.error().sentence.empty()) std::abort();
    return 0;
  }
  const schematics::RenderBudget& budget = schematics::BUDGET;
  if (grid->palette.empty() || grid->palette[0] != "minecraft:air") std::abort();
  if (grid->cells.size() != grid->dimensions.cells() || grid->colors.size() != grid->cells.size())
    std::abort();
  if (grid->cells.size() > budget.max_volume || grid->blocks > budget.max_blocks) std::abort();
  std::uint64_t blocks = 0;
  for (std::size_t i = 0; i < grid->cells.size(); ++i) {
    if (grid->cells[i] >= grid->palette.size()) std::abort();
    blocks += grid->colors[i] != 0;
  }
  if (blocks != grid->blocks || grid->faces > 6 * blocks) std::abort();
  return 0;
}
