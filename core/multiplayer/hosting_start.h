#pragma once
// Hosting a world: the start command checks the request and answers a job
// id at once; the start task brings up the game side (the opened world's
// LAN port, or a dedicated server made ready), records the session and
// hands the game port to the network step. The job id is the session id.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/multiplayer/hosting_request.h"
#include "core/multiplayer/sessions.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace multiplayer {

inline constexpr std::string_view kServerAlreadyHosted = "这个实例已有独立服务端，请先停止房间。";
inline constexpr std::string_view kAlreadyPreparing = "这个实例正在准备联机，请等待当前任务结束";
inline constexpr std::string_view kStepComponents = "准备联机组件";
inline constexpr std::string_view kStepGamePort = "启动并确认本机游戏端口";
inline constexpr std::string_view kStepEntrance = "建立联机入口";
inline constexpr std::string_view kStartReady = "联机房间已就绪";
inline constexpr std::string_view kStartFailed = "联机未完成";
inline constexpr std::string_view kStartInterrupted = "联机准备意外中断";
inline constexpr std::string_view kServerNotReadyError = "服务端尚未就绪，已请求保存退出";
inline constexpr std::string_view kServerNotReady = "服务端未就绪；已请求保存退出。请查看 ";

inline constexpr std::chrono::seconds kServerReadyLimit{180};

// Checks the request in order and starts the hosting job; its id.
boost::asio::awaitable<Result<std::string>> multiplayer_start(state::AppState& state,
                                                              std::shared_ptr<state::App> app,
                                                              Multiplayer& sessions,
                                                              StartRequest request);

}  // namespace multiplayer
