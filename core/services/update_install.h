#pragma once
// Installing the launcher's own update: at once when the player asks, or for
// a silent update prepared in the background and installed when the launcher
// quits, so that a game, a hosted world or a task is never interrupted.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/services/update/feed.h"
#include "core/services/update_download.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace services {

class UpdateRuntime;

inline constexpr std::string_view kNotIdle =
    "请先退出游戏、结束联机，并等待当前任务完成，再更新 Kestrove。";
inline constexpr std::string_view kLocationUnknown = "无法确认应用安装位置";
inline constexpr std::string_view kLocationNotInstalled =
    "请先将 Kestrove 拖入「应用程序」，从那里打开后再更新。";
inline constexpr std::string_view kExiting = "启动器正在退出，请下次打开后再更新。";
inline constexpr std::string_view kCheckFirst = "请先检查更新，再下载安装。";
inline constexpr std::string_view kTaskRunning = "还有任务正在运行，请完成后再更新。";
inline constexpr std::string_view kUpToDate = "当前已是最新版本。";
inline constexpr std::string_view kTransferUnderWay = "更新已在进行中。";
inline constexpr std::string_view kTransferGone = "更新任务已结束";
inline constexpr std::string_view kStoreInterrupted = "更新缓存保存任务中断";
inline constexpr std::string_view kInstallInterrupted = "更新安装任务中断";
inline constexpr std::string_view kInstallAtQuit = "更新将在退出启动器后安装。";
inline constexpr std::string_view kKeptBusy =
    "更新包已保留。本次退出时游戏或任务仍在运行，未安装更新；下次退出时会重试。";
inline constexpr std::string_view kKeptTask =
    "更新包已保留。本次退出时仍有任务未完成，下次退出时会重试。";

// Whether the hosted multiplayer sessions are active; the caller, which
// holds them, answers.
using MultiplayerActive = std::function<bool()>;

// No game runs, no job runs and no multiplayer session is active.
Result<void> idle(state::AppState& state, const MultiplayerActive& multiplayer_active);

// Refuses to update a launcher started from a disk image or from a
// translocated copy; `executable` is the running program's path.
Result<void> installed_location_of(std::string_view executable);
Result<void> installed_location();

// The launcher folder an update replaces: the desktop host's under the
// host, else the running core's.
Result<std::filesystem::path> bundle_folder();

// The updater's object for a release newer than `current`; nothing when it
// is not newer. The package replaces the folder of the desktop host's
// executable under the host, else the folder of the running core.
Result<std::optional<UpdateObject>> restore(const update::UpdateStatus& status,
                                            std::string_view current);

// Replaces the bundle with the verified package (a gzip tar of its content).
std::expected<void, UpdaterError> install(const UpdateObject& update, std::string_view bytes);

// Downloads and verifies a silent update and keeps it for the next quit.
boost::asio::awaitable<Result<void>> prepare_update(std::shared_ptr<state::App> app,
                                                    state::AppState& state,
                                                    update::UpdateStatus status,
                                                    std::string current);

// The command: prepares a silent update; installs a normal one at once and
// restarts (under the desktop host: hands over to it and exits).
boost::asio::awaitable<Result<void>> install_software_update(state::AppState& state,
                                                             std::shared_ptr<state::App> app,
                                                             std::string current,
                                                             MultiplayerActive multiplayer_active);

// While the application exits, installs a prepared update package if one
// waits: true when installed, false when nothing was.
boost::asio::awaitable<Result<bool>> install_prepared_on_exit(std::shared_ptr<state::App> app,
                                                              std::string current,
                                                              MultiplayerActive multiplayer_active);

}  // namespace services
