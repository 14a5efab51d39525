#pragma once
// The save lookup every world command shares: an instance's save folder by
// its folder name, checked to be a Java Edition save.

#include <filesystem>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kBadSaveName = "存档名称无效";
inline constexpr std::string_view kNotASave = "不是有效的 Java 版存档";

Result<std::filesystem::path> world(state::AppState& state, std::string_view instance_id,
                                    std::string_view folder_name);

}  // namespace worlds
