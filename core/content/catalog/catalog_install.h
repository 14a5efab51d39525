#pragma once
// Installing one catalogue project into an instance as a background job:
// its required dependencies followed depth-first, conflicts and declared
// incompatibilities refused, every missing file downloaded with its SHA-1
// checked, imported, and the new files' catalogue identities recorded.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/content/catalog/inventory.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace content::catalog {

inline constexpr std::string_view kStepResolve = "查找兼容版本和必要依赖";
inline constexpr std::string_view kStepInstall = "下载、校验并安装内容";
inline constexpr std::size_t kMaxProjects = 40;

inline constexpr std::string_view kNoShaderLoader =
    "未检测到已启用的 Iris 或 OptiFine，请先安装光影加载组件。";
inline constexpr std::string_view kNoModLoader = "这个实例不支持模组。";
inline constexpr std::string_view kRunning = "请先在游戏中保存并退出，再安装模组。";
inline constexpr std::string_view kBadProject = "模组项目ID无效。";
inline constexpr std::string_view kWrongProjectType = "这个项目与所选下载类型不符，未安装。";
inline constexpr std::string_view kCancelledResolving = "已取消，已安装的模组会保留。";
inline constexpr std::string_view kDisabledRequirement =
    "必要模组「{}」已安装但被停用。请在实例管理中检查并启用后再试。";
inline constexpr std::string_view kInstalledOtherVersion =
    "已安装的「{}」不符合指定依赖版本。请在实例管理中调整；不会自动覆盖。";
inline constexpr std::string_view kConflictingVersions =
    "模组依赖要求了互相冲突的版本，请分开安装并检查兼容性。";
inline constexpr std::string_view kTooManyProjects = "依赖超过40项，请拆分安装。";
inline constexpr std::string_view kDependencyDoesNotFit =
    "必要依赖没有适用于当前版本和加载器的文件，未安装。";
inline constexpr std::string_view kDependencyWithoutProject = "依赖缺少项目ID";
inline constexpr std::string_view kDependencyIncomplete = "依赖信息不完整，未安装。";
inline constexpr std::string_view kIncompatible =
    "模组声明了与当前搭配不兼容的依赖，未安装。请先检查实例中的冲突模组。";
inline constexpr std::string_view kAlreadyInstalled = "此模组已经安装。";
inline constexpr std::string_view kNoFileName = "模组缺少文件名";
inline constexpr std::string_view kWrongFileType = "下载文件类型与所选内容不符，未安装。";
inline constexpr std::string_view kDuplicateFileName = "依赖使用了重复文件名，未安装。";
inline constexpr std::string_view kFileExists =
    "「{}」已存在。请先在实例管理中检查，不会覆盖已有文件。";
inline constexpr std::string_view kNoUrl = "模组缺少下载地址";
inline constexpr std::string_view kCancelledDownloaded = "已取消。下载缓存保留在应用目录。";
inline constexpr std::string_view kInstalledMods = "已安装 {} 个模组文件（含缺失的必要依赖）。";
inline constexpr std::string_view kInstalledPacks = "已安装 {} 个{}，可在实例管理中启用。";
inline constexpr std::string_view kRecordNotUpdated = "（目录记录未更新：{}）";
inline constexpr std::string_view kReportFailed = "内容安装未完成";

// The installed content of a kind with the catalogue's ids of files it knows.
boost::asio::awaitable<Result<std::vector<LocalMod>>> identify_kind(state::AppState& state,
                                                                    std::string instance_id,
                                                                    std::string kind);

// The command: checks, then starts the job and answers its id.
boost::asio::awaitable<Result<std::string>> mod_catalog_install(state::AppState& state,
                                                                std::shared_ptr<state::App> app,
                                                                std::string id, std::string project,
                                                                std::optional<std::string> kind);

}  // namespace content::catalog
