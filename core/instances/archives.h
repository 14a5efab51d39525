#pragma once
// Taking an instance out of the list without touching its game files, and
// putting it back: the archived record is a file in the data directory's
// `archives`, named by the id and the time of archiving.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace instances {

inline constexpr std::string_view kArchiveBusy = "任务正在执行，请稍后再移出实例。";
inline constexpr std::string_view kArchiveStopGameFirst = "请先停止游戏，再移出列表。";
inline constexpr std::string_view kArchivedRecordMissing = "没有找到移出的实例记录";
inline constexpr std::string_view kArchivedFolderMissing =
    "实例目录已不存在，请从备份恢复游戏文件。";

inline constexpr std::size_t kMaxArchiveEntries = 1000;
inline constexpr std::size_t kMaxArchiveRecordBytes = 16'384;

// The archived records whose id is not listed, one per id (the last one read
// wins), ascending by name. Reads at most 1000 entries and skips files that
// are larger than 16 KiB, not regular, or not exactly one Instance record.
// A missing or unreadable folder gives none.
std::vector<state::Instance> archived(state::AppState& state);

// Writes the record to a new archive file, then removes the instance from
// the list. Refused at once while another operation holds the operation
// lock. Blocking; the command runs it on the blocking pool.
Result<void> archive_core(state::AppState& state, std::string_view id);
boost::asio::awaitable<Result<void>> archive_instance(state::AppState& state, std::string id);

// Lists the archived record again when its game folder still exists.
Result<void> restore_core(state::AppState& state, std::string_view id);
boost::asio::awaitable<Result<void>> restore_instance(state::AppState& state, std::string id);

}  // namespace instances
