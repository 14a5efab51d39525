#pragma once
// World export: the block grid of a box, the ZIP of a save (whole or cut to
// a box), the OBJ/MTL model and the Sponge schematic, and the export body
// that runs one of them and publishes the result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/state/app_state.h"
#include "core/worlds/nbt.h"
#include "core/worlds/save_files.h"

class App;

namespace world_export {

inline constexpr std::string_view kStepCheck = "检查存档与范围";
inline constexpr std::string_view kStepExport = "读取并导出存档";
inline constexpr std::string_view kStepSave = "保存导出文件";

// Block grid.
inline constexpr std::string_view kSectionWithoutY = "区块分段高度缺失";
inline constexpr std::string_view kBadPaletteSize = "区块调色板大小无效";
inline constexpr std::string_view kNoBlockData = "区块缺少方块数据";
inline constexpr std::string_view kBlockDataMismatch = "区块方块数据长度与调色板不匹配。";
inline constexpr std::string_view kIndexOutsidePalette = "区块引用了不存在的方块";
inline constexpr std::string_view kLegacyBlocksLength = "旧版区块方块数据长度无效";
inline constexpr std::string_view kLegacyDataLength = "旧版区块附加数据长度无效";
inline constexpr std::string_view kLegacyAddLength = "旧版区块扩展 ID 长度无效";
inline constexpr std::string_view kBlockEntityUnmapped =
    "旧版方块实体无法可靠转换，请使用 ZIP 导出。";
inline constexpr std::string_view kTooManyBlockEntities =
    "选区内方块实体数据过多，请缩小范围或使用 ZIP 导出。";
inline constexpr std::string_view kOnlyAir = "选区内没有可导出的方块，请在地图中选择已生成的区域。";

// ZIP export.
inline constexpr std::string_view kTotalInvalid = "存档总大小无效";
inline constexpr std::string_view kZipTooLarge =
    "此次 ZIP 导出最多支持 64 GB 原始文件，请先缩小存档。";
inline constexpr std::string_view kRegionNameInvalid = "区域文件名无效";
inline constexpr std::string_view kRegionCoordinatesInvalid = "区域坐标无效";
inline constexpr std::string_view kRegionHeaderShort = "区域文件头不完整";
inline constexpr std::string_view kClipBadLocation = "区域文件区块位置无效，未生成裁剪存档。";

// Model and schematic.
inline constexpr std::string_view kTooManyFaces = "模型表面超过 80 万个面，请缩小选区后重试。";

// The export body.
inline constexpr std::string_view kBoxMissing = "请选择导出范围";
inline constexpr std::string_view kSaveFailed = "保存失败，已有文件未覆盖：{}";
inline constexpr std::string_view kModelFolderExists = "无法创建模型导出文件夹，已有文件不会覆盖。";
inline constexpr std::string_view kModelSaveFailed = "模型保存失败：{}";
inline constexpr std::string_view kDone = "导出完成：{}{}";
inline constexpr std::string_view kMissingNote = "（{} 个未生成区块按空气处理）";

// The blocks of a box: a palette (entry 0 is air) and one index per block,
// x fastest, then z, then y.
struct Grid {
  std::vector<std::string> palette;
  std::vector<std::uint32_t> cells;
  std::vector<worlds::Tag> block_entities;  // Compounds with "Id" and "Pos"
  Bounds::Sizes size{};
  std::int32_t data_version = 0;
  std::uint64_t missing = 0;
};

// For progress reports: the job's reporter, or none.
struct JobReport {
  const jobs::Reporter* reporter = nullptr;
  void progress(std::uint64_t done, std::uint64_t total) const;
};

Result<Grid> read_grid(const std::filesystem::path& dimension_folder, const Bounds& box,
                       std::int32_t data_version, bool block_entities, const CancelFlag& cancel,
                       const JobReport& report);

// Whether a box export takes the save file with this relative name.
bool selected_file(std::string_view name, std::string_view dimension, const Bounds& box);

// Writes the save as a new ZIP at `archive`, whole or cut to `box`.
Result<void> zip_world(const std::filesystem::path& save_folder,
                       const std::filesystem::path& archive,
                       const std::filesystem::path& working_folder, std::string_view dimension,
                       const std::optional<Bounds>& box, const CancelFlag& cancel,
                       const JobReport& report);

// "world.obj", "world.mtl" and "说明.txt" in the working folder.
Result<void> obj(const std::filesystem::path& working_folder, const Grid& grid,
                 const CancelFlag& cancel, const JobReport& report);

// A new Sponge schematic (version 2) file.
Result<void> schematic(const Grid& grid, const std::filesystem::path& path,
                       std::string_view save_name, const CancelFlag& cancel);

// `text` in the modified UTF-8 of NBT strings.
std::string modified_utf8(std::string_view text);

struct ExportJob {
  std::string job_id;
  std::string instance_id;
  std::string name;
  std::string format;
  std::string dimension;
  std::optional<Bounds> bounds;
  std::filesystem::path save_folder;
  std::filesystem::path destination;
  CancelFlag cancel;
};

// Runs one export and answers its completion sentence.
Result<std::string> export_body(const jobs::Reporter& report, const ExportJob& job);

}  // namespace world_export
