#pragma once
// The question a window asks before it quits a core that is not idle (games,
// tasks, plans or sessions still there), as both windows ask it; the second
// answer quits.

#include <string_view>

namespace state {

inline constexpr std::string_view kQuitQuestionTitle = "退出 Kestrove";
inline constexpr std::string_view kQuitQuestionText = "仍有游戏、任务或未确认的计划";
inline constexpr std::string_view kQuitQuestionDetail =
    "退出会取消任务和联机服务，游戏进程保持运行。";
inline constexpr std::string_view kQuitQuestionStay = "取消";
inline constexpr std::string_view kQuitQuestionQuit = "退出";

}  // namespace state
