#pragma once
// The long backup and restore jobs: a world of an instance packed, checked
// and sent to the service as one snapshot, or a snapshot brought back into
// an instance as a new world. Both run under the file-task lock, one after
// the other, report "job-progress" and end with one final report.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/cancel_flag.h"
#include "core/base/result.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace services::backup {

struct Identity;

enum class JobKind { backup, restore };

inline constexpr std::string_view kJobUnfinished = "云存档任务未完成";
inline constexpr std::string_view kJobInterrupted = "云存档任务意外中断";
inline constexpr std::string_view kPackingLabel = "逐文件压缩并加密存档";
inline constexpr std::string_view kUploadingLabel = "上传加密存档";
inline constexpr std::string_view kRestoringLabel = "下载并验证存档";

inline constexpr std::string_view kRunningTableBroken = "进程锁定失败";
inline constexpr std::string_view kGameRunningForBackup =
    "请先保存并退出游戏，再进行一致的存档备份";
inline constexpr std::string_view kNothingToBackUp = "没有可备份的存档文件";
inline constexpr std::string_view kListChanged = "备份期间文件列表发生变化，请退出游戏后重试";
inline constexpr std::string_view kContentChanged =
    "备份期间存档被修改，请退出所有使用此目录的游戏后重试";

inline constexpr std::string_view kNotManaged =
    "请将云存档恢复到本应用管理的实例；外部实例保持原样";
inline constexpr std::string_view kGameRunningForRestore = "请退出目标实例后恢复存档";
inline constexpr std::string_view kManifestMissing = "存档清单缺失";
inline constexpr std::string_view kManifestTooLarge = "存档清单大小超限";
inline constexpr std::string_view kRecordUnsupported = "存档包含不支持的路径或对象";
inline constexpr std::string_view kDownloadFailed = "下载存档失败";
inline constexpr std::string_view kObjectMissing = "存档对象不存在或会话已过期";
inline constexpr std::string_view kObjectTooLong = "存档对象超出声明大小";
inline constexpr std::string_view kDownloadBroken = "下载存档中断";
inline constexpr std::string_view kObjectShort = "存档对象不完整";
inline constexpr std::string_view kRestoreTargetExists = "恢复目录已存在，请重试";

// What an opened manifest may hold before anything of it is downloaded.
inline constexpr std::size_t kMaxRecords = 20'000;
inline constexpr std::uint64_t kMaxManifestBytes = 5'000'000'000;
inline constexpr std::uint64_t kMaxEncryptedBytes = 525'336'576;

// Starts a backup of world `name` of the instance, or a restore of snapshot
// `name` into it, as a job of its own; the job's id at once. The job waits
// for the file-task lock, and its end is always reported.
boost::asio::awaitable<Result<std::string>> start_job(std::shared_ptr<state::App> app,
                                                      state::AppState& state,
                                                      std::string instance_id, std::string name,
                                                      JobKind kind);

// The command rows over start_job.
boost::asio::awaitable<Result<std::string>> backup_start(state::AppState& state,
                                                         std::shared_ptr<state::App> app,
                                                         std::string instance, std::string world);
boost::asio::awaitable<Result<std::string>> backup_restore(state::AppState& state,
                                                           std::shared_ptr<state::App> app,
                                                           std::string instance, std::string id);

// Backs up one world as a new snapshot, reporting progress under `job_id`;
// the success text. Takes no lock and registers no job: its caller holds
// the file-task lock and owns the job.
boost::asio::awaitable<Result<std::string>> upload_bound(
    std::shared_ptr<state::App> app, state::AppState& state, const Identity& identity,
    std::string instance_id, std::string world, std::string job_id, base::CancelFlag cancel);

// Brings snapshot `snapshot_id` back into the instance as a new world, which
// appears only once every file has been checked; the success text. The
// instance's own worlds are never touched.
boost::asio::awaitable<Result<std::string>> restore_bound(
    std::shared_ptr<state::App> app, state::AppState& state, std::string instance_id,
    std::string snapshot_id, std::string job_id, base::CancelFlag cancel);
// The same with the device identity already loaded.
boost::asio::awaitable<Result<std::string>> restore_bound(
    std::shared_ptr<state::App> app, state::AppState& state, const Identity& identity,
    std::string instance_id, std::string snapshot_id, std::string job_id, base::CancelFlag cancel);

}  // namespace services::backup
