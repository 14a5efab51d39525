#pragma once
// Running an official loader installer: its own process group, its output
// drained into bounded buffers, and a cancel poll and a time limit that end
// it together with every process it started, also when those outlive it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"

namespace game::install {

inline constexpr std::string_view kCannotRunInstaller = "无法运行官方安装器：{}";
inline constexpr std::string_view kInstallerCancelled = "已取消加载器安装";
inline constexpr std::string_view kInstallerTimedOut = "加载器安装超过 20 分钟，请检查网络后重试";

inline constexpr std::size_t kInstallerOutputCap = 32'000;

struct InstallerRun {
  std::filesystem::path java;
  std::filesystem::path installer;
  std::filesystem::path root;  // the shared content root: working folder and target
  base::CancelFlag cancel;
  std::chrono::milliseconds time_limit = std::chrono::seconds(1200);
  std::chrono::milliseconds cancel_poll = std::chrono::milliseconds(120);
};

struct InstallerOutcome {
  // The exit status of an installer that ended by itself (-1 for a signal).
  std::optional<int> exit_status;
  // Why it was ended instead: cancel, time limit, or a failed wait.
  std::optional<std::string> stopped;
  // The last bytes of standard output followed by those of standard error.
  std::string log;
};

// Fails only when the installer cannot be started. The output is read until
// both streams end; a process the installer left behind that keeps them open
// holds the run only until the cancel or the time limit, which end it too.
boost::asio::awaitable<Result<InstallerOutcome>> run_installer(InstallerRun run);

}  // namespace game::install
