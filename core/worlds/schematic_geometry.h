#pragma once
// The box of cells every schematic view walks: the order cells are stored
// in, the six face directions with their corners and light, the neighbour
// rule, and the flat colour of a block state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/result.h"

namespace worlds::schematics {

inline constexpr std::string_view kBadBlockName = "原理图方块名称无效。";
inline constexpr std::size_t kMaxBlockNameBytes = 512;

// Width (x), height (y) and length (z), in cells.
struct Dimensions {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;

  std::uint64_t cells() const { return std::uint64_t{x} * y * z; }
  bool operator==(const Dimensions&) const = default;
};

struct CellPosition {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
  bool operator==(const CellPosition&) const = default;
};

// x fastest, then z, then y.
constexpr std::size_t cell_index(const Dimensions& box, std::uint32_t x, std::uint32_t y,
                                 std::uint32_t z) {
  return x + std::size_t{box.x} * (z + std::size_t{box.z} * y);
}

constexpr CellPosition cell_position(const Dimensions& box, std::size_t index) {
  const std::size_t layer = std::size_t{box.x} * box.z;
  return {static_cast<std::uint32_t>(index % box.x), static_cast<std::uint32_t>(index / layer),
          static_cast<std::uint32_t>((index / box.x) % box.z)};
}

// Face directions, numbered the same way by the parser, the meshes and the
// thumbnail.
enum Direction : std::uint8_t { kWest, kEast, kDown, kUp, kNorth, kSouth };
inline constexpr std::size_t kDirections = 6;

struct Face {
  // Offsets added to the cell's minimum corner.
  std::array<std::array<std::uint8_t, 3>, 4> corners;
  float shade;
};

inline constexpr std::array<Face, kDirections> kFaces{{
    {{{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}}, 0.72f},  // -x
    {{{{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}}, 0.86f},  // +x
    {{{{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}}}, 0.5f},   // -y
    {{{{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}}, 1.0f},   // +y
    {{{{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}}, 0.8f},   // -z
    {{{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}}, 0.9f},   // +z
}};

// The corners of a face's two triangles, in drawing order.
inline constexpr std::array<std::uint8_t, 6> kTriangleCorners{0, 1, 2, 0, 2, 3};

struct Neighbor {
  bool present = false;
  std::size_t index = 0;  // meaningless when not present
  bool operator==(const Neighbor&) const = default;
};

// The six neighbours of a cell, in direction order.
std::array<Neighbor, kDirections> neighbors(const Dimensions& box, std::size_t index);

// A cell colour: red | green << 8 | blue << 16 | alpha << 24; 0 is an empty cell.
using CellColor = std::uint32_t;

// The colour of a block state name (air and structure void give 0).
Result<CellColor> color(std::string_view name);

}  // namespace worlds::schematics
