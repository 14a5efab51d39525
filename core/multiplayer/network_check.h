#pragma once
// The multiplayer page's network check: the local address that faces the
// internet and whether the built-in relay answers its health check.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace multiplayer {

inline constexpr std::chrono::seconds kHealthLimit{8};
// A health answer is a small JSON object; anything longer is not one.
inline constexpr std::size_t kHealthBodyBytes = 65536;

inline constexpr std::string_view kRelaySkippedNote =
    "当前选择点对点，只检测本机和路由器，不连接中继服务。";
inline constexpr std::string_view kCheckNote =
    "本机地址不能证明公网可达；不会修改代理或虚拟网卡。中继延迟包含 HTTPS 请求耗时。";
inline constexpr std::string_view kRelayUnreachable = "无法连接中继，请检查部署、HTTPS 和网络";
inline constexpr std::string_view kNotTheRelay = "该地址没有返回 Vantlock 中继协议";
// "中继返回 HTTP {status}，请先部署服务"
std::string relay_status_sentence(long status);

// The local address the system would use towards the internet; nothing
// without a route (or when it reads 0.0.0.0). Fails only when the probing
// socket cannot be made, with the system's text.
Result<std::optional<std::string>> local_address();

// Whether a health answer's body names the relay service and its protocol.
bool relay_health_ok(std::string_view body);

// The command's answer: four members when `skip_relay`, seven otherwise.
boost::asio::awaitable<Result<json::value>> multiplayer_network(state::AppState& state,
                                                                std::optional<bool> skip_relay);

}  // namespace multiplayer
