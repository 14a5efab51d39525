#pragma once
// Mod loaders on top of a game version: Fabric and Quilt from the profile
// their metadata services hand out, Forge and NeoForge by running their
// official installer with the game's Java. Each road ends in the id of a
// version file under the shared content root.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"

class App;

namespace loaders {

inline constexpr std::string_view kRequestedVersionInvalid = "整合包指定的加载器版本无效";
inline constexpr std::string_view kLoaderListInvalid = "加载器列表格式无效";
inline constexpr std::string_view kNoLoaderVersion = "没有可安装的加载器版本";
inline constexpr std::string_view kProfileWithoutId = "加载器配置缺少版本 ID";
inline constexpr std::string_view kNoForge = "Minecraft {} 暂无可安装的 Forge";
inline constexpr std::string_view kNeoForgeNot1201 =
    "NeoForge 自动安装支持 1.20.2 及以后版本；1.20.1 请使用 Forge。";
inline constexpr std::string_view kNeoForgeUnsupported = "这个版本暂不支持 NeoForge 自动安装";
inline constexpr std::string_view kNoStableNeoForge = "Minecraft {} 暂无稳定版 NeoForge";
inline constexpr std::string_view kChecksumMissing = "加载器校验信息缺失";
inline constexpr std::string_view kChecksumMalformed = "加载器 SHA-1 格式错误";
inline constexpr std::string_view kInstallerCorrupt = "加载器安装包损坏";
inline constexpr std::string_view kVersionJsonCorrupt = "版本配置损坏";
inline constexpr std::string_view kInstallProfileMissing = "安装包缺少配置";
inline constexpr std::string_view kInstallProfileCorrupt = "安装配置损坏";
inline constexpr std::string_view kInstallProfileWithoutId = "安装配置没有版本 ID";
inline constexpr std::string_view kInstalling = "正在安装 {}，首次处理可能需要几分钟";
inline constexpr std::string_view kCannotRunInstaller = "无法运行官方安装器：{}";
inline constexpr std::string_view kInstallerCancelled = "已取消加载器安装";
inline constexpr std::string_view kInstallerTimedOut = "加载器安装超过 20 分钟，请检查网络后重试";
inline constexpr std::string_view kNoVersionFileWritten = "安装器没有生成启动配置，未创建实例";
inline constexpr std::string_view kInstallerFailed = "{} 安装未完成。详细记录：{}";
inline constexpr std::string_view kCannotReachLoaderService = "无法连接加载器服务";
inline constexpr std::string_view kFetchLoaderVersionsContext = "获取加载器版本";
inline constexpr std::string_view kMetadataTooLarge = "加载器元数据过大";
inline constexpr std::string_view kMetadataNotUtf8 = "加载器元数据编码错误";

inline constexpr std::size_t kMetadataCap = 4 * 1024 * 1024;
inline constexpr std::size_t kInstallerEntryCap = 2'000'000;

// The id of the version file to run for `kind` on `game_version`, installing
// the loader under the shared content root `root` first. `game_document`
// is the game version's own file.
boost::asio::awaitable<Result<std::string>> install_version(
    jobs::Reporter report, AppState& state, std::string kind, std::string game_version,
    std::optional<std::string> requested, std::filesystem::path root, json::value game_document,
    CancelFlag cancel);

// A small text document from a loader's metadata source.
boost::asio::awaitable<Result<std::string>> text(http_transport::Client client, std::string url);

// "Fabric", "Quilt", "Forge", "NeoForge"; anything else (vanilla included) "原版".
std::string label(std::string_view kind);

// A loader version named from outside before it becomes part of a URL or a file name.
bool valid_loader_version(std::string_view version);

// The loader version to install from a Fabric or Quilt loader list.
Result<std::string> choose_fabric_loader(const json::value& list);

// The recommended, else latest, Forge of the promotions document.
Result<std::string> choose_forge_version(const json::value& promotions,
                                         std::string_view game_version);

// The newest stable NeoForge for the game version in the maven metadata.
Result<std::string> choose_neoforge_version(std::string_view metadata_xml,
                                            std::string_view game_version);

// The lower-case SHA-1 a checksum document names first.
Result<std::string> checksum_token(std::string_view document);

// The id of the version file an installer jar will write.
Result<std::string> installer_version_id(const std::filesystem::path& installer);

// Writes the launcher profile file official installers insist on, when missing.
Result<void> ensure_launcher_profiles(const std::filesystem::path& root);

}  // namespace loaders
