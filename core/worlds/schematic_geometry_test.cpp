/*
 * Checks cell order, neighbours, face corners and block colours on boxes small enough to work out
 * by hand, taking the expected stone colour from the world_export_data table instead of a fixed
 * number.
 */
#include "core/worlds/schematic_geometry.h"

#include <gtest/gtest.h>

#include "core/worlds/world_export_data.h"

namespace worlds::schematics {
namespace {

// Index 7 is 1 + 3 * (0 + 2 * 1), so x 1, y 1, z 0; the loop then takes all 12 cells there and
// back.
TEST(SchematicGeometry, CellOrderRunsXThenZThenY) {
  const Dimensions box{3, 2, 2};
  EXPECT_EQ(cell_position(box, 7), (CellPosition{1, 1, 0}));
  EXPECT_EQ(cell_index(box, 1, 1, 0), 7u);
  for (std::size_t i = 0; i < box.cells(); ++i) {
    const CellPosition at = cell_position(box, i);
    EXPECT_EQ(cell_index(box, at.x, at.y, at.z), i);
  }
}

TEST(SchematicGeometry, NeighboursInsideTheBox) {
  struct Case {
    Dimensions box;
    std::size_t index;
    std::array<bool, 6> present;
    std::array<std::size_t, 6> at;  // checked where present
  };
  // The last two rows are cells (1, 1, 0) and (1, 0, 1): a step in x moves the index by 1, in z by
  // 3 and in y by 6.
  const Case cases[] = {
      {{1, 1, 1}, 0, {false, false, false, false, false, false}, {}},
      {{2, 1, 1}, 0, {false, true, false, false, false, false}, {0, 1, 0, 0, 0, 0}},
      {{2, 1, 1}, 1, {true, false, false, false, false, false}, {0, 0, 0, 0, 0, 0}},
      {{3, 2, 2}, 7, {true, true, true, false, false, true}, {6, 8, 1, 0, 0, 10}},
      {{3, 2, 2}, 4, {true, true, false, true, true, false}, {3, 5, 0, 10, 1, 0}},
  };
  for (const Case& c : cases) {
    const auto around = neighbors(c.box, c.index);
    for (std::size_t d = 0; d < kDirections; ++d) {
      EXPECT_EQ(around[d].present, c.present[d]) << c.index << " direction " << d;
      // An absent neighbour's index may have wrapped, so it is not compared.
      if (c.present[d]) EXPECT_EQ(around[d].index, c.at[d]) << c.index << " direction " << d;
    }
  }
}

TEST(SchematicGeometry, CornersAreTheFacesOfTheUnitCube) {
  for (std::size_t d = 0; d < kDirections; ++d) {
    // Directions come in pairs per axis, the minimum side first: kUp is 3, so axis 1 and side 1.
    const std::size_t axis = d / 2;
    const std::uint8_t side = d % 2;
    for (const auto& corner : kFaces[d].corners) EXPECT_EQ(corner[axis], side) << d;
  }
  EXPECT_FLOAT_EQ(kFaces[kUp].shade, 1.0f);
  EXPECT_FLOAT_EQ(kFaces[kDown].shade, 0.5f);
}

TEST(SchematicColour, NamesAndEmptyCells) {
  const auto stone = color("minecraft:stone");
  ASSERT_TRUE(stone) << stone.error();
  EXPECT_EQ(color("stone"), stone);
  const auto rgb = world_export_data::color("minecraft:stone");
  EXPECT_EQ(*stone, rgb[0] | rgb[1] << 8 | rgb[2] << 16 | 0xFF000000u);
  for (std::string_view empty : {"minecraft:air", "air", "minecraft:cave_air", "minecraft:void_air",
                                 "minecraft:structure_void", "structure_void[x=1]"})
    EXPECT_EQ(color(empty), CellColor{0}) << empty;
  EXPECT_NE(color("minecraft:oak_stairs[facing=north]").value_or(0), 0u);
  for (std::string bad : {std::string("minecraft:Stone"), std::string(), std::string(513, 'a'),
                          std::string("minecraft:stone "), std::string("a\xC3\xA9")})
    EXPECT_EQ(color(bad).error(), kBadBlockName) << bad.size();
  // The limit counts the name as given; the minecraft: prefix added afterwards takes it to 522
  // bytes.
  EXPECT_TRUE(color(std::string(512, 'a')));
}

}  // namespace
}  // namespace worlds::schematics
