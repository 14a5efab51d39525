#pragma once
// What a command says when the lock of one of AppState's tables is broken,
// beside `kDatabaseLockBroken`, each in the words of what it was doing.

#include <string_view>

namespace state {

// The database lock, as the commands that read or change settings say it.
inline constexpr std::string_view kSettingsLockBroken = "设置锁定失败";
inline constexpr std::string_view kSettingsUnreadable = "读取设置失败";
inline constexpr std::string_view kInstancesUnreadable = "读取实例失败";
// The running-game table's lock.
inline constexpr std::string_view kRunningLockBroken = "进程锁定失败";
inline constexpr std::string_view kRunningUnreadable = "读取运行状态失败";
inline constexpr std::string_view kRunningStateUnreadable = "运行状态读取失败";
inline constexpr std::string_view kRunningGamesUnreadable = "读取进程失败";

}  // namespace state
