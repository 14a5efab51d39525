#pragma once
// Opening a content kind's folder or one of its files for the player, and
// enabling or disabling one mod, resource pack or shader pack: each kind
// keeps its enabled state its own way (a mod's ".disabled" suffix, the
// resourcePacks list of options.txt, the shader loader's selection).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace content::choices {

inline constexpr std::string_view kFileGone = "文件已不存在，请刷新列表。";
inline constexpr std::string_view kOnlyJarsDisabled = "只能停用 JAR 模组";
inline constexpr std::string_view kSameNameExists = "同名文件已存在，请先检查文件夹。";
inline constexpr std::string_view kKindNotToggled = "此分类不支持启用或停用";

boost::asio::awaitable<Result<void>> content_open(state::AppState& state, std::string id,
                                                  std::string kind,
                                                  std::optional<std::string> name);

// The body of content_toggle; the caller holds the file-task lock.
Result<void> toggle(state::AppState& state, std::string_view id, std::string_view kind,
                    std::string_view name, bool on);

boost::asio::awaitable<Result<void>> content_toggle(state::AppState& state, std::string id,
                                                    std::string kind, std::string name, bool on);

}  // namespace content::choices
