#pragma once
// Preparing the managed Java 21 runtime on the player's request.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::automation {

inline constexpr std::string_view kInstallBusy = "已有安装任务正在执行";
inline constexpr std::string_view kJavaReadyPrefix = "Java 21 已准备：";

// "Java 21 已准备：{path}" once a Java 21 runtime is found or installed.
// Never waits for the file-task lock: a held lock refuses at once.
boost::asio::awaitable<Result<std::string>> install_java(state::AppState& state);

}  // namespace assistant::automation
