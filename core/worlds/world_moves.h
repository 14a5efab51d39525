#pragma once
// Moving a save, or a trashed file or folder, without ever overwriting
// anything: a rename when the file system allows it, else a copy under a
// hidden name that is checked file by file before it takes the final name,
// and only then the removal of the original.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kMoveHasLink = "存档包含符号链接，未移动。";
inline constexpr std::string_view kMoveHasSpecialFile = "存档包含特殊文件，未移动。";
inline constexpr std::string_view kMoveVerifyFailed = "移动校验失败，原存档保留。";
inline constexpr std::string_view kNoDestinationFolder = "目标文件夹不存在";
inline constexpr std::string_view kDestinationInsideSave = "目标不能位于此存档内部";
inline constexpr std::string_view kSaveNameTaken = "目标已有同名存档，未覆盖。";
inline constexpr std::string_view kMoveSourceLeft = "目标已复制完成，原位置未完全移除：";
inline constexpr std::string_view kTargetExists = "目标已存在，未覆盖。";
inline constexpr std::string_view kCopyVerifyFailed = "复制校验失败，原文件保留";
inline constexpr std::string_view kTransferSourceLeft = "目标副本已校验，原位置未完全移除：";

inline constexpr std::string_view kMoveMark = ".vantlock-move-";
inline constexpr std::string_view kTransferMark = ".vantlock-transfer-";

// Creates `target` (one level) and copies the tree of `source` into it,
// every file checked by its SHA-1; session.lock files are left out. The first
// failure ends the copy and leaves what was copied so far.
Result<void> copy_checked(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves `source` to `target`, which must not exist.
Result<void> transfer(const std::filesystem::path& source, const std::filesystem::path& target);

// Waits for the file-task lock and moves the save into the existing folder
// `destination` under its own name; answers the new path.
boost::asio::awaitable<Result<std::string>> move_world(state::AppState& state, std::string id,
                                                       std::string name, std::string destination);

// The same without the file-task lock, blocking.
Result<std::string> move_world_now(state::AppState& state, const std::string& id,
                                   const std::string& name, const std::string& destination);

}  // namespace worlds
