#pragma once
// Mod loaders on top of a game version: Fabric and Quilt from the profile
// their metadata services hand out, Forge and NeoForge by running their
// official installer with the game's Java. Each road ends in the id of a
// version file under the shared content root.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"

namespace game::install {

inline constexpr std::string_view kRequestedVersionInvalid = "整合包指定的加载器版本无效";
inline constexpr std::string_view kProfileWithoutId = "加载器配置缺少版本 ID";
inline constexpr std::string_view kInstalling = "正在安装 {}，首次处理可能需要几分钟";
inline constexpr std::string_view kNoVersionFileWritten = "安装器没有生成启动配置，未创建实例";
inline constexpr std::string_view kInstallerFailed = "{} 安装未完成。详细记录：{}";
inline constexpr std::string_view kCannotReachLoaderService = "无法连接加载器服务";
inline constexpr std::string_view kFetchLoaderVersionsContext = "获取加载器版本";
inline constexpr std::string_view kMetadataTooLarge = "加载器元数据过大";
inline constexpr std::string_view kMetadataNotUtf8 = "加载器元数据编码错误";

inline constexpr std::size_t kMetadataCap = 4 * 1024 * 1024;

// The id of the version file to run for `kind` on `game_version`, installing
// the loader under the shared content root `root` first. `game_document`
// is the game version's own file.
boost::asio::awaitable<Result<std::string>> install_version(
    jobs::Reporter report, state::AppState& state, std::string kind, std::string game_version,
    std::optional<std::string> requested, std::filesystem::path root, json::value game_document,
    base::CancelFlag cancel);

// A small text document from a loader's metadata source.
boost::asio::awaitable<Result<std::string>> text(net::Client client, std::string url);

}  // namespace game::install
