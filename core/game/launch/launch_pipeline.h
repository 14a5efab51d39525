#pragma once
// Turning an installed instance into a running game: the launch command as a
// task with one step, the launch with its failure report, and the launch
// itself, a fixed sequence of stages that ends once the game has started and
// its tracking runs.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/jobs/tasks.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace game::launch {

inline constexpr std::string_view kLaunchStep = jobs::kLaunchStep;
inline constexpr std::string_view kLaunchedLabel = "游戏进程已启动";
inline constexpr std::string_view kNotLaunchedLabel = "游戏未启动";
inline constexpr std::string_view kAlreadyRunning = "这个实例已经在运行。";
inline constexpr std::string_view kJavaMismatch =
    "所选 Java {} 不兼容所需 Java {}，请在其他设置中重新选择或改用自动选择。";
inline constexpr std::string_view kJavaStartFailed = "Java 启动失败：{}";
inline constexpr std::string_view kNoGameProcess = "无法获取游戏进程";
inline constexpr std::string_view kOfflineLaunchFlag = "--launch-offline";

// Command `launch_instance`: answers once the game has started.
boost::asio::awaitable<Result<void>> launch_instance(state::AppState& state,
                                                     std::shared_ptr<state::App> app,
                                                     std::string id,
                                                     std::optional<std::string> request_id);

// One launch; a failure is reported as a failure report unless the instance
// was already running.
boost::asio::awaitable<Result<void>> launch_core(state::AppState& state,
                                                 std::shared_ptr<const state::App> app,
                                                 std::string id);

// The launch stages, under the operation lock.
boost::asio::awaitable<Result<void>> launch_inner(state::AppState& state,
                                                  std::shared_ptr<const state::App> app,
                                                  std::string id);

// Whether the process was started to launch without network ("--launch-offline").
bool offline_mode();

// Whether a Java of `probed` major serves a version that requires `required`.
bool java_compatible(std::uint64_t probed, std::uint64_t required);

// Removes argument files left behind by an earlier core that ended without
// cleaning up: they hold access tokens. Failures are ignored.
void sweep_argument_files(const std::filesystem::path& data_dir);

}  // namespace game::launch
