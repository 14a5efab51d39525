#pragma once
// The OBJ/MTL model and the Sponge schematic of a box's block grid.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/worlds/block_grid.h"

namespace worlds {

// The files of a model export, in the order they are published.
inline constexpr std::string_view kModelFile = "world.obj";
inline constexpr std::string_view kMaterialsFile = "world.mtl";
inline constexpr std::string_view kReadmeFile = "说明.txt";

inline constexpr std::string_view kTooManyFaces = "模型表面超过 80 万个面，请缩小选区后重试。";

// The model, its materials and its readme in the working folder.
Result<void> obj(const std::filesystem::path& working_folder, const Grid& grid,
                 const base::CancelFlag& cancel, const JobReport& report);

// A new Sponge schematic (version 2) file.
Result<void> schematic(const Grid& grid, const std::filesystem::path& path,
                       std::string_view save_name, const base::CancelFlag& cancel);

}  // namespace worlds
