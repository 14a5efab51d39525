#pragma once
// The player interrupting work: a running game asked to end, a running task
// asked to stop. Both only signal; the process tracking and the task itself
// do the rest.

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace game::launch {

inline constexpr std::string_view kInstanceNotRunning = "这个实例没有运行";
inline constexpr std::string_view kStopNotRecorded = "无法记录停止请求";

// Records the stop request, then sends SIGTERM to the game's process group.
Result<void> stop_instance(state::AppState& state, std::string id);

// Sets the task's cancel flag; an unknown task id is accepted silently.
Result<void> cancel_job(state::AppState& state, std::string id);

}  // namespace game::launch
