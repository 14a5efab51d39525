#pragma once
// The last step of hosting: with the game side listening on a local port,
// check that the port answers, open the entrance of the chosen network and
// make the invitation code. Everything opened before a failure is released
// before the step returns.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel_flag.h"
#include "core/base/result.h"
#include "core/multiplayer/sessions.h"
#include "core/multiplayer/watch.h"

namespace state {
class App;
}

namespace multiplayer {

inline constexpr std::string_view kGamePortRefused =
    "本机游戏端口不可连接，请确认服务端或局域网世界已启动";
inline constexpr std::string_view kGamePortTimedOut = "本机游戏端口连接超时";
inline constexpr std::string_view kBadP2pAddress = "点对点地址无效";
inline constexpr std::chrono::seconds kGamePortProbe{5};

struct NetworkStepInput {
  std::shared_ptr<state::App> app;
  std::string job_id;  // also the session id
  std::string instance_id;
  std::string network;  // "relay", "p2p", "terracotta"; anything else is direct
  std::uint16_t game_port = 0;
  std::uint8_t max_players = 0;
  std::string p2p_method;
  std::optional<std::string> address;
  std::string version;  // the instance's base game version
  base::CancelFlag cancel;
  WatchReceiver finished;            // the session's
  std::uint64_t session_expiry = 0;  // Unix seconds
};

boost::asio::awaitable<Result<Entrance>> network_step(NetworkStepInput input);

}  // namespace multiplayer
