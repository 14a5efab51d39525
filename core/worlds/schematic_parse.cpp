#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {

StatePalette::StatePalette() : names{"minecraft:air"}, index{{"minecraft:air", 0}} {}

ParseResult<std::uint16_t> intern(StatePalette&, std::string_view) {
  return refuse("unfinished", Refusal::malformed);
}

ParseResult<std::uint64_t> dimensions(std::uint64_t, std::uint64_t, std::uint64_t) {
  return refuse("unfinished", Refusal::malformed);
}

ParseResult<Grid> finish_states(std::string, Dimensions, std::vector<std::string>,
                                std::vector<std::uint16_t>) {
  return refuse("unfinished", Refusal::malformed);
}

ParseResult<Grid> parse(std::string_view, std::string_view) {
  return refuse("unfinished", Refusal::malformed);
}

}  // namespace worlds::schematics
