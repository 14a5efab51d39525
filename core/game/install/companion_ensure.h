#pragma once
// Putting the launcher's own in-game mod "Vantlock_game" with Fabric API
// into a Fabric instance that asks for them.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"

namespace game::install {

inline constexpr std::string_view kCancelled = "已取消。";
inline constexpr std::string_view kAlreadyInMods = "Vantlock_game 已在 mods";
inline constexpr std::string_view kInstalledFor = "已安装 Vantlock_game（匹配 {}）";
inline constexpr std::string_view kWriteFailed = "Vantlock_game 写入失败：{}";
inline constexpr std::string_view kFabricApiPresent = "Fabric API 已在 mods";
inline constexpr std::string_view kFabricApiFailed = "Fabric API 未安装：{}";
inline constexpr std::string_view kSummarySeparator = "；";
inline constexpr std::string_view kNoCatalogueInstall = "模组目录安装不可用";

// The catalogue's by-name install (instance id, kind, words, project, cancel
// flag) as the content library offers it; the core hands it over at start,
// since that library sits above this one.
using CatalogueInstall = std::function<boost::asio::awaitable<Result<std::string>>(
    state::AppState&, std::string, std::string, std::string, std::optional<std::string>,
    base::CancelFlag)>;
void set_catalogue_install(CatalogueInstall install);

// Puts the mod and Fabric API into a Fabric instance that asks for them; a
// summary of what was done (empty when nothing applies).
boost::asio::awaitable<Result<std::string>> ensure(state::AppState& state, std::string instance_id,
                                                   base::CancelFlag cancel);

}  // namespace game::install
