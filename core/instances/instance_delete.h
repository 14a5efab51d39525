#pragma once
// Permanently deleting a managed instance: its game folder, its runtime
// folder, its archive records, its record and its pending failure reports.
// A fixed series of checks runs first and nothing is removed until all of
// them have passed.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace instances {

inline constexpr std::string_view kDeleteBusy = "任务正在执行，请稍后再永久删除实例。";
inline constexpr std::string_view kDeleteStopGameFirst = "请先停止游戏，再永久删除实例。";
inline constexpr std::string_view kDeletePathChanged =
    "实例路径已变化，请重新确认要永久删除的目录。";
inline constexpr std::string_view kDeleteNotManaged =
    "此实例引用其他启动器的目录。请使用移出列表；如需永久删除，请先复制为独立托管实例。";
inline constexpr std::string_view kDeleteIdInvalid = "实例标识无效，无法安全地永久删除。";
inline constexpr std::string_view kDeleteOutsideManagedFolder =
    "实例路径不属于独立托管目录，已拒绝永久删除。";
inline constexpr std::string_view kDeleteOverlap =
    "此实例目录与其他实例共享或重叠，已拒绝永久删除。";
inline constexpr std::string_view kDeleteArchiveRecordOdd = "实例归档记录异常，已停止永久删除。";
inline constexpr std::string_view kDeleteArchiveRecordStuck =
    "无法移除旧实例记录，未删除游戏目录：";
inline constexpr std::string_view kDeleteUnfinished =
    "永久删除未完成，部分文件可能已移除；请关闭占用此目录的程序后重试：";
inline constexpr std::string_view kDeleteListNotSaved =
    "实例文件已永久删除，但列表尚未保存。请再次永久删除以清理残留记录：";
inline constexpr std::string_view kReportTableBroken = "故障记录锁定失败";

// Whether `id` is a UUID in its canonical lower-case hyphenated text.
bool canonical_uuid(std::string_view id);

// The checks and removals, for a caller that holds the operation lock.
// Blocking: files are listed, locked and removed.
Result<void> delete_instance_core(state::AppState& state, const std::string& id,
                                  const std::string& confirmation_path);

// Command `delete_instance`: refused at once while another operation holds
// the operation lock; holds it to the end, with the file work on the
// blocking pool.
boost::asio::awaitable<Result<void>> delete_instance(state::AppState& state, std::string id,
                                                     std::string confirmation_path);

}  // namespace instances
