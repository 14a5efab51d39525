#pragma once
// Finding or installing the Java a game version needs: a runtime the
// launcher installed before, else the Java configured or present on the
// machine, else a verified download unpacked into the runtime store.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/game/java/java_download.h"
#include "core/game/java/java_errors.h"
#include "core/state/app_state.h"
#include "platform/platform_identity.h"

namespace game::java {

inline constexpr std::string_view kMajorUnsupported =
    "自动安装暂不支持 Java {}，请手动选择兼容 Java";
inline constexpr std::string_view kOfflineNeedsJava =
    "离线启动需要 Java {}。请先联网启动一次，自动准备运行时。";
inline constexpr std::string_view kUnpackLost = "Java 解压任务中断";
inline constexpr std::string_view kInstalledMajorWrong = "安装后 Java 版本或架构校验失败";
inline constexpr std::string_view kNoWritableRoot =
    "Java "
    "安装目录不可写，已尝试启动器运行时目录和当前用户的本地目录。已校验下载包保留，可重试安装。";

// The failure of one install attempt in one root; only permission and
// read-only failures send the install on to the next root.
struct InstallFailure {
  std::string message;
  bool storage_problem = false;
  static InstallFailure invalid(std::string text) { return {std::move(text), false}; }
  static InstallFailure io(const IoError& error) {
    return {error.text,
            error.kind == IoKind::permission_denied || error.kind == IoKind::read_only_file_system};
  }
};

// What `ensure` works from; `ensure(AppState&, …)` fills it from the state.
struct EnsureContext {
  std::filesystem::path data_dir;
  std::string configured_java;  // the settings' java_path
  std::optional<std::string> java_home_env;
  std::function<std::optional<std::string>()> java_home_tool;
  std::string package_table;
  net::HttpClientSettings http_client;
  // The OS and processor of package rows, metadata queries and runtime ids.
  std::string os = std::string(platform::this_platform().java_os);
  std::string arch = platform::this_platform().java_arch;
  TransferTimings timings;
};

boost::asio::awaitable<Result<std::string>> ensure_with(EnsureContext context, std::uint64_t major,
                                                        bool online, base::CancelFlag cancel);

// The two halves of `ensure_with`: a runtime already at hand (the launcher's
// own, else the system's), found by probes alone and never by a download;
// and the verified download into the runtime store when there is none.
boost::asio::awaitable<Result<std::optional<std::string>>> at_hand(const EnsureContext& context,
                                                                   std::uint64_t major);
boost::asio::awaitable<Result<std::string>> fetch_runtime(EnsureContext context,
                                                          std::uint64_t major, bool online,
                                                          base::CancelFlag cancel);

// What `look_up` found, with what it was looked up from, for `ensure_from`.
struct JavaAtHand {
  EnsureContext context;
  std::optional<std::string> found;
};

// `ensure` in two steps, so that the look-up may run beside other work
// while a download, if one is needed, still waits for `ensure_from`.
boost::asio::awaitable<Result<JavaAtHand>> look_up(state::AppState& state, std::uint64_t major);
boost::asio::awaitable<Result<std::string>> ensure_from(JavaAtHand looked, std::uint64_t major,
                                                        bool online, base::CancelFlag cancel);

// The path of a Java executable of exactly `major`.
boost::asio::awaitable<Result<std::string>> ensure(state::AppState& state, std::uint64_t major,
                                                   bool online, base::CancelFlag cancel);

}  // namespace game::java
