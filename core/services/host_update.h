#pragma once
// Process-wide flags of the desktop-host update hand-off and of an orderly
// exit, and the hand-off itself: the core, started by the desktop host, asks
// the host to quit before the host's bundle is replaced, waits until it has
// gone, and may start it again.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class App;
}

namespace services {

// Set while the core waits for the desktop host to exit during a host update
// (before "host-update-handoff" is emitted); cleared when the hand-off fails.
extern std::atomic<bool> HANDOFF;

// Set, and never cleared, once the host announced an orderly exit; only then
// does the exit install a prepared update.
extern std::atomic<bool> EXIT_REQUESTED;

namespace host_update {

inline constexpr std::string_view kHostExeVariable = "KESTROVE_HOST_EXE";
inline constexpr std::string_view kHostPidVariable = "KESTROVE_HOST_PID";

inline constexpr std::string_view kHostMissing = "未找到启动器主进程，请重新打开应用后重试。";
inline constexpr std::string_view kPidMissing = "启动器进程信息缺失。";
inline constexpr std::string_view kHostInvalid = "启动器更新进程信息无效，请重新打开应用后重试。";
inline constexpr std::string_view kHostDidNotExit =
    "更新已准备完成，但启动器未能退出，请关闭应用后重新打开。";
inline constexpr std::string_view kRestartFailed = "更新已安装，请手动重新打开 Kestrove：";

struct HostProcess {
  std::filesystem::path exe;
  std::uint32_t pid = 0;
  bool operator==(const HostProcess&) const = default;
};

// Whether the core runs under the desktop host (the host's executable is
// named in the environment, whatever its value).
bool enabled();

// The host process from the two variables, checked against the core's own
// executable `own_exe` and process id `own_pid`.
Result<HostProcess> host_from(std::optional<std::string_view> exe,
                              std::optional<std::string_view> pid, std::string_view own_exe,
                              std::uint32_t own_pid);
// The same for this process's environment.
Result<HostProcess> host();

// Asks the host to quit ("host-update-handoff") and waits until its process
// has gone, testing every 50 ms, 600 times.
boost::asio::awaitable<Result<void>> wait_for_host_exit(const state::App& app, bool restart);

// Starts the host again, without the two variables, its streams on the
// null device; it is not waited for.
Result<void> restart_host();

}  // namespace host_update
}  // namespace services
