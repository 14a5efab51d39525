#pragma once
// The launcher's side of the companion mod's loopback bridge: the bridge
// file the mod writes into the game folder, the base address it announces,
// and JSON requests to it over a client that reaches only this machine.
// The multiplayer subsystem opens worlds to LAN and adds servers through
// bridge_base and post_json too.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace instances {

inline constexpr std::string_view kBridgeFileName = "vantlock-bridge.json";
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kDefaultModName = "Vantlock_game";
inline constexpr std::uint32_t kDefaultModVersion = 1;
inline constexpr std::size_t kMaxBridgeFileBytes = 4096;
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReadLimit{8000};
inline constexpr std::chrono::milliseconds kChangeLimit{20000};

inline constexpr std::string_view kBridgeNotReady =
    "模组桥未就绪，请确认已加载 Vantlock_game 且游戏已启动。";
inline constexpr std::string_view kBridgePortInvalid = "模组桥端口无效。";
inline constexpr std::string_view kBridgeNotLoopback = "模组桥只允许连接本机 127.0.0.1。";
inline constexpr std::string_view kLocalClientFailed = "无法创建本机模组连接";
inline constexpr std::string_view kBridgeUnreachable = "无法连接模组桥，请确认游戏仍在运行。";
inline constexpr std::string_view kBridgeRequestContext = "模组桥请求";
inline constexpr std::string_view kBridgeLeftLoopback = "模组桥重定向离开了本机，已拒绝。";
inline constexpr std::string_view kBridgeReplyInvalid = "模组桥返回了无效 JSON。";

// What the mod announced in the bridge file.
struct BridgeFile {
  std::optional<std::string> host;  // as written; absent means 127.0.0.1
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> mod;
  std::optional<std::uint32_t> version;
  bool operator==(const BridgeFile&) const = default;
};

// The bridge file of a game folder; nothing when it is missing, not a regular
// file, larger than 4096 bytes, not one JSON object without repeated members,
// without `port`, or holding a member of the wrong type.
std::optional<BridgeFile> read_bridge(const std::filesystem::path& game_dir);

// Where to reach one instance's bridge, and the secret of the run the core
// started for it (none for a game it did not start).
struct Bridge {
  std::string base;  // "http://127.0.0.1:<port>"
  std::optional<std::string> token;
};

// The base address from the bridge file of the game folder, checked
// against the loopback rule; the token from the instance's running-game
// entry.
Result<Bridge> bridge_base(state::AppState& state, std::string_view instance_id,
                           const std::filesystem::path& game_dir);

// One exchange with the bridge. `url` must name 127.0.0.1 or localhost over
// plain HTTP; no proxy is used and no redirect is followed. The limit covers
// the whole exchange, body included. The reply is at most 16 MiB of JSON.
boost::asio::awaitable<Result<json::value>> get_json(std::string url,
                                                     std::optional<std::string> token,
                                                     std::chrono::milliseconds limit = kReadLimit);
boost::asio::awaitable<Result<json::value>> post_json(
    std::string url, json::value body, std::optional<std::string> token,
    std::chrono::milliseconds limit = kChangeLimit);

}  // namespace instances
