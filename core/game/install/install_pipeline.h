#pragma once
// Installing a new managed instance: the game version's files, its mod
// loader, libraries and assets into the shared content root, a Java that
// runs it, then the instance folder, its record, the companion mod and the
// offline launch script.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/jobs/tasks.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace state {
class App;
}

namespace game::install {

inline constexpr std::string_view kLoaderUnknown = "请选择原版、Fabric、Quilt、Forge 或 NeoForge。";
inline constexpr std::string_view kNoLatestRelease = "没有最新正式版";
inline constexpr std::string_view kCatalogueInvalid = "版本目录错误";
inline constexpr std::string_view kVersionNotFound = "找不到指定版本，请选择官方版本 ID。";
inline constexpr std::string_view kVersionUrlMissing = "版本地址缺失";
inline constexpr std::string_view kClientUrlMissing = "客户端地址缺失";
inline constexpr std::string_view kLogConfigWithoutId = "日志配置缺少名称";
inline constexpr std::string_view kLogConfigWithoutUrl = "日志配置缺少地址";
inline constexpr std::string_view kInstallAssetIndexMissing = "资源索引缺失";
inline constexpr std::string_view kAssetIndexUrlMissing = "资源地址缺失";
inline constexpr std::string_view kAssetIndexInvalid = "资源索引无效";
inline constexpr std::string_view kInstallAssetHashMissing = "资源哈希缺失";
inline constexpr std::string_view kAssetHashInvalid = "资源哈希无效。";
inline constexpr std::string_view kDownloadSettingsUnreadable = "读取下载设置失败";
inline constexpr std::string_view kInstallCancelled = "已取消安装，已校验缓存会在下次安装时复用。";
// A job that ended without saying how (an unforeseen error of the core).
inline constexpr std::string_view kInstallInterrupted = "安装意外中断，请重试。";

// Step titles and progress labels.
inline constexpr std::string_view kStepFiles = jobs::kInstallStepFiles;
inline constexpr std::string_view kStepJava = jobs::kInstallStepJava;
inline constexpr std::string_view kStepRecord = jobs::kInstallStepRecord;
inline constexpr std::string_view kReportManifest = "获取官方版本信息";
inline constexpr std::string_view kReportJava = "检查并准备 Java";
inline constexpr std::string_view kReportCompanion = "安装 Vantlock_game 联机模组";
inline constexpr std::string_view kReportCompanionFailed = "联机模组未完全安装：{}";
inline constexpr std::string_view kReportReady = "实例已准备好";
inline constexpr std::string_view kReportFailed = "安装未完成";

// The path of the official version manifest on the game's metadata host.
inline constexpr std::string_view kManifestPath = "/mc/game/version_manifest_v2.json";

struct PrepareRequest {
  std::string name;
  std::string version;
  std::string loader;
  std::optional<std::string> loader_version;
  base::CancelFlag cancel;
  bool register_instance = true;
};

// Answers the job id at once; the install runs on as its own task.
boost::asio::awaitable<Result<std::string>> install_instance(state::AppState& state,
                                                             std::shared_ptr<state::App> app,
                                                             std::string name, std::string version,
                                                             std::string loader);

// The whole install, reported as the job `report` belongs to; with
// registration on, also stores the record.
boost::asio::awaitable<Result<state::Instance>> prepare_instance(jobs::Reporter report,
                                                                 state::AppState& state,
                                                                 PrepareRequest request);

}  // namespace game::install
