#pragma once
// Installing a dropped modpack, pack link or full-game ZIP as one new
// instance: the command that starts the job, and the job itself.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/content/packs/file_drop.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/jobs/job.h"
#include "core/net/http_transport.h"
#include "core/state/records.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace content::packs {

inline constexpr std::string_view kStepReadManifest = "读取整合包清单";
inline constexpr std::string_view kStepPackFiles = "下载整合包文件";
inline constexpr std::string_view kStepApplyOverrides = "应用整合包配置";
inline constexpr std::string_view kReportPackFile = "下载并校验整合包文件";
inline constexpr std::string_view kReportInstalled = "整合包「{}」已安装";
inline constexpr std::string_view kReportUnfinished = "整合包安装未完成";
inline constexpr std::size_t kParallelPackFiles = 6;

// Answers the task id at once; the install goes on as its own task.
boost::asio::awaitable<Result<std::string>> drop_install_pack(state::AppState& state,
                                                              std::shared_ptr<state::App> app,
                                                              std::string token);

// Downloads the files below `game_dir`, six at a time, with one report
// per finished file.
boost::asio::awaitable<Result<void>> fetch_pack_files(const jobs::Reporter& report,
                                                      const net::Client& client,
                                                      const std::filesystem::path& game_dir,
                                                      const base::CancelFlag& cancel,
                                                      const std::vector<PackFile>& files);

// The job body; the caller holds the file-task lock.
boost::asio::awaitable<Result<state::Instance>> install_pack(jobs::Reporter report, Source record,
                                                             base::CancelFlag cancel);

}  // namespace content::packs
