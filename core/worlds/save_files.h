#pragma once
// Small operations every world-file job shares: the selected box and its
// limits per format, a dimension's folder, a save's level.dat, the walk that
// lists a save's files, and the copy that publishes a finished file without
// ever overwriting anything.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/worlds/nbt.h"

namespace worlds {

inline constexpr std::string_view kBadBox = "选区坐标无效，请重新框选范围。";
inline constexpr std::string_view kBadHeight = "高度须在 -2048 到 2047 之间。";
inline constexpr std::string_view kZipBoxTooWide =
    "ZIP 选区每边最多 1024 格；更大存档请跳过范围选择并导出完整 ZIP。";
inline constexpr std::string_view kBoxTooLarge =
    "选区过大：宽、长最多 128 格，高最多 256 格；此格式最多 {} 个方块，请缩小范围。";
inline constexpr std::string_view kBadDimension = "请选择有效的世界维度。";
inline constexpr std::string_view kWalkTooDeep = "存档目录层级过深，已停止导出。";
inline constexpr std::string_view kWalkLink =
    "存档中包含符号链接，请移除链接或改用原始文件后导出。";
inline constexpr std::string_view kWalkSpecial = "存档包含特殊文件，未导出。";
inline constexpr std::string_view kWalkTooMany = "存档文件过多或层级过深，已停止导出。";
inline constexpr std::string_view kFileTooLarge = "文件超过 64 GB，已停止复制。";
inline constexpr std::string_view kSourceGrew =
    "源文件在复制时发生变化，请退出使用此存档的游戏后重试。";
inline constexpr std::string_view kSourceShrank = "源文件在复制时发生变化，未保存不完整文件。";

// The box limits per format, which the export page is also told.
inline constexpr std::uint64_t kZipMaxSide = 1024;
inline constexpr std::uint64_t kModelMaxSide = 128;
inline constexpr std::uint64_t kModelMaxHeight = 256;
inline constexpr std::uint64_t kObjMaxBlocks = 262'144;
inline constexpr std::uint64_t kSchemMaxBlocks = 1'048'576;

inline constexpr std::uint64_t k64GiB = 68'719'476'736ULL;
inline constexpr std::size_t kCopyPiece = 64 * 1024;
inline constexpr std::size_t kMaxSaveFiles = 100'000;

// The selected box, inclusive on both ends.
struct Bounds {
  std::int32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0, min_z = 0, max_z = 0;

  using Sizes = std::array<std::uint64_t, 3>;  // width (x), height (y), length (z)
  Result<Sizes> sizes() const;
  // The sizes when the box suits `format` ("zip", "obj", anything else as "schem").
  Result<Sizes> validate(std::string_view format) const;
};

// The folder that holds the dimension's "region" folder.
Result<std::filesystem::path> dimension(const std::filesystem::path& save_folder,
                                        std::string_view dimension_name);

// The save's level.dat.
Result<worlds::Document> metadata(const std::filesystem::path& save_folder);

struct SaveFile {
  std::filesystem::path path;
  std::string relative;  // "/" between parts
};

// Appends every regular file below `folder` (depth first, in the order the
// file system lists them); links and special files are refused, and the
// root's session.lock is left out.
Result<void> files(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::vector<SaveFile>& out, const base::CancelFlag& cancel);

// Copies a finished file to `destination`, which must not exist yet, and
// flushes it to disk; a partial copy is removed.
Result<void> publish_new(const std::filesystem::path& source,
                         const std::filesystem::path& destination, const base::CancelFlag& cancel);

}  // namespace worlds
