#pragma once
// Whether a save may be changed now: no game of this launcher runs the
// instance, and no game process anywhere has the world open. The game holds
// a POSIX record lock on the save's session.lock while the world is open;
// holding a conflicting lock keeps it from opening the world meanwhile.

#include <filesystem>
#include <string_view>

#include "core/base/result.h"
#include "platform/file_descriptor.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kRunningTableUnreadable = "进程状态读取失败";
inline constexpr std::string_view kInstanceRunning = "请先保存并退出游戏，再管理存档。";
inline constexpr std::string_view kSaveInUse = "存档正被其他游戏进程使用，请先退出游戏。";

// The open session.lock that holds an exclusive lock on the whole file until
// it is closed. It is an open-file-description lock: unlike a classic record
// lock it is not dropped when some other descriptor of the same file is
// closed in this process, and it conflicts with the game's classic lock.
using SaveLock = platform::FileDescriptor;

// Locks `<save_folder>/session.lock` (created when missing, never truncated)
// without waiting. Refused while the instance runs, before any file is touched.
Result<SaveLock> editable(state::AppState& state, std::string_view instance_id,
                          const std::filesystem::path& save_folder);

}  // namespace worlds
