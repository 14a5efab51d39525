#pragma once
// A small client jar of block assets written at test time, in the game's
// resource layout: block-state files, block models with parents and 16 x 16
// block textures, for the textured schematic preview.
//
// Blocks: "minecraft:stone" (a cube of one texture), "minecraft:glass" (a
// cube whose texture has see-through pixels), "minecraft:oak_sapling" (two
// flat crossed planes), "minecraft:chest" (a model drawn by the game's own
// code), "minecraft:grass_block" (a tinted top), "minecraft:oak_log" (turned
// by its axis property) and "minecraft:magma_block" (an animation strip of
// four frames, the first one red). With `cubes` > 0 also "minecraft:cube_0"
// up to "minecraft:cube_<cubes - 1>", each a cube with a texture of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/zip_files.h"

namespace test_support {

// A picture of one colour.
std::string solid_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);

ZipEntries client_jar_entries(std::size_t cubes = 0);

void write_client_jar(const std::filesystem::path& path, std::size_t cubes = 0);

}  // namespace test_support
