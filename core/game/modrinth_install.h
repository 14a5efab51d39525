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
inline constexpr std::string_view kNothingFound = "Modrinth 上没有找到匹配的内容";
inline constexpr std::string_view kNoFittingVersion = "Modrinth 上没有适合这个实例的版本";
inline constexpr std::string_view kCatalogueAnswerInvalid = "Modrinth 返回的内容无效";

// One sentence saying what was installed.
boost::asio::awaitable<Result<std::string>> install_for_instance(AppState& state, std::string instance_id,
                                                                 std::string content_kind, std::string search,
                                                                 CancelFlag cancel,
                                                                 std::optional<std::string> project_id);

}  // namespace modrinth
