#pragma once
// Saving a launcher theme where the player chose, outside the data directory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::automation {

inline constexpr std::size_t kMaxThemeBytes = 8388608;
inline constexpr std::string_view kThemeTooLarge = "主题超过 8 MB 限制。";
inline constexpr std::string_view kThemeNotJson = "主题不是有效的 JSON";
inline constexpr std::string_view kThemeShape = "主题格式错误。";
inline constexpr std::string_view kThemeExtension = "主题须保存为 .json 文件。";
// The data directory's own files (state, updater records) are never replaced
// through an export.
inline constexpr std::string_view kThemeIntoDataDir = "主题不能导出到应用数据目录。";

// Writes `content` unchanged to `path` once it is a theme object
// ("schemaVersion" the integer 1, "colors" an object) and `path` ends in
// ".json" and lies outside `data_dir` (links and parents resolved). The
// target changes only when the final rename succeeds.
Result<void> export_theme(const std::filesystem::path& data_dir, const std::string& path,
                          const std::string& content);
// The same against the state's data directory.
Result<void> export_theme(state::AppState& state, std::string path, std::string content);

}  // namespace assistant::automation
