/*
 * Turns a grid's coloured cells into a flat vertex buffer, and that buffer into base64 text. The
 * buffer is sized once from the grid's stored face count, then filled by walking the cells and
 * their neighbours; the two must agree exactly or the result is a failure. The limit comes from
 * the budget installed on the calling thread, so callers install theirs first.
 */
#include "core/worlds/schematic_preview_mesh.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base/base64.h"
#include "core/base/sentences.h"
#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {

namespace {

void put_float(char*& out, float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  std::memcpy(out, &bits, 4);
  out += 4;
}

// The fraction is cut off, not rounded: 64 at shade 0.72 is 46.08 and becomes 46. Clamping first
// matters because converting an out-of-range float to a byte is undefined.
std::uint8_t shaded(std::uint32_t channel, float shade) {
  const float value = static_cast<float>(channel) * shade;
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

}  // namespace

Result<std::string> mesh_bytes(const Grid& grid) {
  const RenderBudget& budget = BUDGET;
  // Checked before the buffer is allocated, so a refused grid costs no memory here.
  if (grid.faces > budget.max_faces)
    return fail(base::fill(kTooManyMeshFacesForColor, {std::to_string(budget.max_faces)}));

  std::string bytes(static_cast<std::size_t>(grid.faces) * kColorFaceBytes, '\0');
  char* out = bytes.data();
  char* const end = bytes.data() + bytes.size();
  const Dimensions& box = grid.dimensions;
  for (std::size_t index = 0; index < grid.colors.size(); ++index) {
    const CellColor color = grid.colors[index];
    if (color == 0) continue;
    const CellPosition at = cell_position(box, index);
    const std::array<Neighbor, kDirections> around = neighbors(box, index);
    for (std::size_t direction = 0; direction < kDirections; ++direction) {
      const Neighbor& next = around[direction];
      // A side is hidden only by a filled neighbour; at the edge of the box there is none, so the
      // side is drawn.
      if (next.present && grid.colors[next.index] != 0) continue;
      // The grid counts its faces by the same rule; a grid built otherwise
      // must not write past the buffer.
      if (end - out < static_cast<std::ptrdiff_t>(kColorFaceBytes))
        return fail(std::string(kMeshFailed));
      const Face& face = kFaces[direction];
      const std::array<std::uint8_t, 4> rgba{shaded(color & 0xFF, face.shade),
                                             shaded((color >> 8) & 0xFF, face.shade),
                                             shaded((color >> 16) & 0xFF, face.shade), 255};
      for (std::uint8_t corner : kTriangleCorners) {
        const auto& offset = face.corners[corner];
        put_float(out, static_cast<float>(at.x + offset[0]));
        put_float(out, static_cast<float>(at.y + offset[1]));
        put_float(out, static_cast<float>(at.z + offset[2]));
        std::memcpy(out, rgba.data(), 4);
        out += 4;
      }
    }
  }
  // Fewer faces than counted would leave a tail of zero bytes that reads as extra vertices at the
  // origin.
  if (out != end) return fail(std::string(kMeshFailed));
  return bytes;
}

Result<std::string> mesh(const Grid& grid) {
  KS_TRY_ASSIGN(std::string bytes, mesh_bytes(grid));
  return base::encode(bytes);
}

}  // namespace worlds::schematics
