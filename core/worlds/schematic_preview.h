#pragma once
// The 3-D view of one schematic file of an instance: its grid through the
// cache with the colour mesh, or with `precise` the instance's own block
// models and textures baked into a textured mesh and an atlas.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/worlds/schematic_grid.h"

namespace state {
class AppState;
}

namespace worlds::schematics {

inline constexpr std::string_view kPreviewClosed = "原理图预览已关闭";
inline constexpr std::string_view kColorMeshWarning =
    "模型以方块和近似颜色展示，不包含实体、材质贴图及方块的细小形状。";
inline constexpr std::string_view kNoClientJar = "未找到此实例的游戏核心与材质，请先补全游戏文件。";

struct Preview {
  std::string name;
  std::string signature;
  std::string format;
  Dimensions dimensions;
  std::uint64_t blocks = 0;
  std::uint64_t faces = 0;
  std::uint64_t vertex_count = 0;
  std::string mesh_base64;
  std::string warning;
  std::string mesh_format;
  std::optional<std::string> texture_data_url;
  bool precise = false;
  RenderBudget limits;
};
json::value to_json(const Preview& preview);

// The budget's fields as a JSON object, in field order.
json::value limits_json(const RenderBudget& budget);

// The preview's blocking work on the calling thread, with the detail budget
// installed for its length; `content_root` is where the instance's versions
// live (only the precise branch reads it).
Result<Preview> preview_body(const std::filesystem::path& game_dir,
                             const std::filesystem::path& content_root, const std::string& version,
                             const std::string& name, bool precise);

boost::asio::awaitable<Result<Preview>> schematic_preview(state::AppState& state, std::string id,
                                                          std::string name,
                                                          std::optional<bool> precise);

}  // namespace worlds::schematics
