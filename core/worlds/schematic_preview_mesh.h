#pragma once
// The colour mesh of a schematic grid: every visible face of every
// non-empty cell as two triangles in the cell's flat colour, shaded by the
// face's direction.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace worlds::schematics {

struct Grid;

inline constexpr std::string_view kColorMeshFormat = "xyz-rgba16";
inline constexpr std::string_view kTooManyMeshFacesForColor =
    "原理图可见面超过 {} 个，为避免卡顿不生成 3D 模型；文件仍可管理。";
inline constexpr std::string_view kMeshFailed = "模型生成失败";

// Six vertices a face, each x, y, z as little-endian floats and red, green,
// blue, alpha bytes.
inline constexpr std::size_t kColorVertexBytes = 16;
inline constexpr std::size_t kColorFaceBytes = 6 * kColorVertexBytes;

// The mesh's bytes ("xyz-rgba16"), or the refusal when the grid has more
// visible faces than `max_faces` of the budget in force on this thread.
Result<std::string> mesh_bytes(const Grid& grid);

// The same as standard base64 with padding, as the cache keeps it.
Result<std::string> mesh(const Grid& grid);

}  // namespace worlds::schematics
