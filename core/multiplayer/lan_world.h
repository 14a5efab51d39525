#pragma once
// The game side of hosting an opened world: the companion mod opens the
// single-player world to LAN and tells its port; without the mod, the port
// the player typed stands in.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace multiplayer {

inline constexpr std::string_view kLanOpenPath = "/v1/lan/open";
inline constexpr std::string_view kModCannotOpenLan = "模组无法开放局域网：";
inline constexpr std::string_view kEnterSingleplayer = "请先进入单人世界";
inline constexpr std::string_view kTypePortInstead =
    "；不支持模组桥时，请在游戏中开放到局域网并填写实际端口。";
inline constexpr std::string_view kNoLanPort = "模组未返回有效的局域网端口，请在游戏中进入单人世界";

// The game port of the instance's opened world: the one the mod reports,
// else `typed_port` when the mod could not be asked or refused (0: none).
boost::asio::awaitable<Result<std::uint16_t>> open_world_to_lan(state::AppState& state,
                                                                std::string instance_id,
                                                                std::uint16_t typed_port);

}  // namespace multiplayer
