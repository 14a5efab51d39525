#pragma once
// Small schematic files written by hand, byte by byte in the NBT format
// (big-endian, uncompressed), for the preview and thumbnail tests: Sponge v2
// boxes of blocks and a few damaged or over-limit files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A box of W × H × L cells; `cells` holds one palette index per cell in
// the file's order (x fastest, then z, then y); palette entry 0 is air.
struct SpongeBox {
  std::uint16_t width = 1, height = 1, length = 1;
  std::vector<std::string> palette{"minecraft:air", "minecraft:stone"};
  std::vector<std::uint32_t> cells{1};
};
std::string sponge_v2(const SpongeBox& box);

// A box filled with one block (palette: air, `block`).
std::string filled_sponge_v2(std::uint16_t width, std::uint16_t height, std::uint16_t length,
                             std::string_view block = "minecraft:stone");

// Damaged or over-limit files:
// a byte array whose stored count is `count` (negative, or above a limit)
// and which holds no bytes;
std::string nbt_with_array_count(std::int32_t count);
// a Sponge v2 file whose palette holds air and `blocks` distinct blocks;
std::string sponge_v2_with_palette(std::size_t blocks);
// a Litematica file with `regions` empty regions.
std::string litematica_with_regions(std::size_t regions);

}  // namespace test_support
