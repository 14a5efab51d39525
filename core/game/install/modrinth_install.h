#pragma once
// Installing a Modrinth project into an instance's content folder, in a
// version that fits the instance's game version and loader, with its
// required dependencies.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/app_state.h"
#include "core/state/result.h"

namespace modrinth {

inline constexpr std::string_view kInstalled = "已从 Modrinth 安装「{}」到 {}（{} 个文件）";
inline constexpr std::string_view kCancelled = "已取消。";
inline constexpr std::string_view kNothingFound = "Modrinth 上没有找到与「{}」匹配的内容。";
inline constexpr std::string_view kVersionListInvalid = "版本列表无效";
inline constexpr std::string_view kNoFittingVersion =
    "没有适用于 Minecraft {} 的版本，请换查询词或检查加载器。";
inline constexpr std::string_view kCatalogueAnswerInvalid = "Modrinth 返回了无效数据。";

// One sentence saying what was installed.
boost::asio::awaitable<Result<std::string>> install_for_instance(
    AppState& state, std::string instance_id, std::string content_kind, std::string search,
    CancelFlag cancel, std::optional<std::string> project_id);

}  // namespace modrinth
