#pragma once
// The OBJ/MTL model and the Sponge schematic of a box's block grid.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/worlds/block_grid.h"

namespace worlds {

inline constexpr std::string_view kTooManyFaces = "模型表面超过 80 万个面，请缩小选区后重试。";

// "world.obj", "world.mtl" and "说明.txt" in the working folder.
Result<void> obj(const std::filesystem::path& working_folder, const Grid& grid,
                 const base::CancelFlag& cancel, const JobReport& report);

// A new Sponge schematic (version 2) file.
Result<void> schematic(const Grid& grid, const std::filesystem::path& path,
                       std::string_view save_name, const base::CancelFlag& cancel);

}  // namespace worlds
