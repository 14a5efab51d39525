#pragma once
// The ZIP export of a save, whole or cut to a box.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/worlds/block_grid.h"
#include "core/worlds/save_files.h"

namespace worlds {

inline constexpr std::string_view kTotalInvalid = "存档总大小无效";
inline constexpr std::string_view kZipTooLarge =
    "此次 ZIP 导出最多支持 64 GB 原始文件，请先缩小存档。";
inline constexpr std::string_view kRegionNameInvalid = "区域文件名无效";
inline constexpr std::string_view kRegionCoordinatesInvalid = "区域坐标无效";
inline constexpr std::string_view kClipBadLocation = "区域文件区块位置无效，未生成裁剪存档。";

// Whether a box export takes the save file with this relative name.
bool selected_file(std::string_view name, std::string_view dimension, const Bounds& box);

// Writes the save as a new ZIP at `archive`, whole or cut to `box`.
Result<void> zip_world(const std::filesystem::path& save_folder,
                       const std::filesystem::path& archive,
                       const std::filesystem::path& working_folder, std::string_view dimension,
                       const std::optional<Bounds>& box, const base::CancelFlag& cancel,
                       const JobReport& report);

}  // namespace worlds
