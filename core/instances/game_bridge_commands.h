#pragma once
// The seven companion-bridge commands of the pages: six forward one request
// to the instance's mod and answer its reply unchanged; status looks only at
// the bridge file and the running games.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/instances/game_bridge.h"

namespace state {
class AppState;
}

namespace instances {

inline constexpr std::string_view kServerAddressInvalid = "服务器地址无效。";
inline constexpr std::string_view kServerNameInvalid = "服务器名称无效。";
inline constexpr std::string_view kWaitingForBridgeFile =
    "游戏已启动，等待模组写入 vantlock-bridge.json";
inline constexpr std::string_view kNoBridgeFile = "实例未运行或模组桥文件不存在";
inline constexpr std::size_t kMaxServerAddressCharacters = 200;
inline constexpr std::size_t kMaxServerNameCharacters = 80;

boost::asio::awaitable<Result<json::value>> game_bridge_health(state::AppState& state,
                                                               std::string id);
boost::asio::awaitable<Result<json::value>> game_bridge_state(state::AppState& state,
                                                              std::string id);
boost::asio::awaitable<Result<json::value>> game_bridge_events(state::AppState& state,
                                                               std::string id,
                                                               std::optional<std::uint64_t> since);
boost::asio::awaitable<Result<json::value>> game_bridge_open_lan(state::AppState& state,
                                                                 std::string id);
boost::asio::awaitable<Result<json::value>> game_bridge_close_lan(state::AppState& state,
                                                                  std::string id);
// The address and name are checked before the bridge file is read.
boost::asio::awaitable<Result<json::value>> game_bridge_add_server(state::AppState& state,
                                                                   std::string id, std::string ip,
                                                                   std::optional<std::string> name);
boost::asio::awaitable<Result<json::value>> game_bridge_status(state::AppState& state,
                                                               std::string id);

// The body of an add-server request, or the sentence that refuses it.
Result<json::value> add_server_body(std::string_view ip, const std::optional<std::string>& name);

}  // namespace instances
