#pragma once
// A small save whose chunks the independent NBT peer writes, one chunk per
// layout the game has used, in one region file assembled by the test:
//   chunk (0, 0): 1.18 layout (sections, block_states), section Y = -1,
//                 17 palette entries packed without spanning;
//   chunk (1, 0): Level layout with DataVersion 2230, section Y = 0, 17
//                 entries packed as one spanning bit stream;
//   chunk (2, 0): 1.12 layout, Level/Sections with Blocks and Data.
// Each carries one chest block entity.

#include <filesystem>
#include <string>

namespace test_support {

// Writes level.dat (DataVersion 3465, LevelName "Three") and
// region/r.0.0.mca under `save`; false when the peer failed.
bool write_three_layout_save(const std::filesystem::path& save);

// Writes level.dat alone (LevelName "Rules", cheats allowed, the rules
// keepInventory false, spawnRadius 10 and doFireTick true) under `save`;
// false when the peer failed.
bool write_rules_save(const std::filesystem::path& save);

// The block state the save holds at a world position of x 0..47, z 0..15.
std::string expected_block(int x, int y, int z);

}  // namespace test_support
