#pragma once
// The block grid of a box: the palette and block indices the model and
// schematic exports are made from.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/state/app_state.h"
#include "core/worlds/chunk_sections.h"
#include "core/worlds/nbt.h"
#include "core/worlds/save_files.h"

namespace worlds {

inline constexpr std::string_view kBlockEntityUnmapped =
    "旧版方块实体无法可靠转换，请使用 ZIP 导出。";
inline constexpr std::string_view kTooManyBlockEntities =
    "选区内方块实体数据过多，请缩小范围或使用 ZIP 导出。";
inline constexpr std::string_view kOnlyAir = "选区内没有可导出的方块，请在地图中选择已生成的区域。";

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
                       std::int32_t data_version, bool block_entities,
                       const base::CancelFlag& cancel, const JobReport& report);

}  // namespace worlds
