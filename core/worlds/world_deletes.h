#pragma once
// Deleting a save or a screenshot for good; nothing goes to the trash.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kWorldDeleted = "存档已永久删除";
inline constexpr std::string_view kWorldNotFullyDeleted =
    "存档未完全删除，请关闭占用文件的程序后重试：";
inline constexpr std::string_view kScreenshotDeleted = "截图已永久删除";
inline constexpr std::string_view kScreenshotGameRunning = "请先退出游戏，再删除截图。";
inline constexpr std::string_view kBadScreenshotName = "截图文件名无效";
inline constexpr std::string_view kScreenshotGone = "截图已不存在";
inline constexpr std::string_view kScreenshotNotDeleted = "无法删除截图：";

// Each waits for the file-task lock and answers its fixed sentence.
boost::asio::awaitable<Result<std::string>> delete_world(state::AppState& state, std::string id,
                                                         std::string name);
boost::asio::awaitable<Result<std::string>> delete_screenshot(state::AppState& state,
                                                              std::string id, std::string name);

// The same without the file-task lock, blocking.
Result<std::string> delete_world_now(state::AppState& state, const std::string& id,
                                     const std::string& name);
Result<std::string> delete_screenshot_now(state::AppState& state, const std::string& id,
                                          const std::string& name);

}  // namespace worlds
