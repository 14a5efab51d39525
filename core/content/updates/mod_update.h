#pragma once
// One-click update of one mod JAR to the newer catalogue version the
// background checker recorded: every refusal comes before the instance is
// touched, the download is verified, and the swap goes through temporary
// names in the mods folder so that a failure leaves the old mod in place or
// names exactly where it is.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace content::updates {

inline constexpr std::string_view kRunningUnreadable = "无法读取运行状态";
inline constexpr std::string_view kGameRunning = "请先保存并退出游戏，再更新模组。";
inline constexpr std::string_view kNotChecked = "尚未检测到这个模组的更新，请稍后重试。";
inline constexpr std::string_view kNoUpdate = "这个模组没有可用更新";
inline constexpr std::string_view kIncompatible = "这个更新不兼容当前实例，已停止。";
inline constexpr std::string_view kNeedsDependencies =
    "更新还需要新增或升级前置模组。请让 AI 根据当前模组清单处理依赖后重试。旧模组保持不变。";
inline constexpr std::string_view kConflicts = "更新声明了与已启用模组的冲突，已停止。";
inline constexpr std::string_view kNoFileName = "缺少更新文件名";
inline constexpr std::string_view kNotJar = "更新不是 JAR 文件";
inline constexpr std::string_view kNoChecksum = "更新缺少校验值";
inline constexpr std::string_view kChangedSinceCheck =
    "模组文件已变化，请等待下一次检测，避免覆盖你的修改。";
inline constexpr std::string_view kTargetExists = "更新目标已存在，请先检查实例中的重复模组。";
inline constexpr std::string_view kChangedDuringSwap =
    "模组文件已变化，更新已停止，未覆盖你的修改。";
inline constexpr std::string_view kCopyMismatch = "更新复制校验失败";
inline constexpr std::string_view kRestored = "更新未完成，已恢复原模组：{}";
inline constexpr std::string_view kRestoreFailed =
    "更新未完成，原模组暂存在 {}，自动恢复失败：{}；更新错误：{}";
inline constexpr std::string_view kOldInUse = "旧模组正被占用，已恢复原模组。请退出游戏后重试：{}";
inline constexpr std::string_view kCleanupFailed =
    "更新替换后无法清理临时旧文件 {}，请关闭占用程序后移除：{}";

boost::asio::awaitable<Result<void>> instance_mod_update(state::AppState& state, std::string id,
                                                         std::string name);

#ifdef KESTROVE_TESTING
// Makes a step of the swap fail with an error number: "old-aside",
// "new-in-place", "old-back", "old-removed", "new-removed".
void set_swap_fault(std::function<std::optional<int>(std::string_view step)> fault);
#endif

}  // namespace content::updates
