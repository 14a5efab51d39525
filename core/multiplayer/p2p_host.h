#pragma once
// The host's side of the direct P2P network: a public address (a temporary
// UPnP port mapping or a public IPv6 address), a listener there, the
// invitation with a fresh key, and the loop that lets authenticated
// connections through to the game.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/multiplayer/p2p.h"
#include "core/multiplayer/p2p_probe.h"

namespace multiplayer::p2p {

inline constexpr std::chrono::seconds kLease{600};
inline constexpr std::chrono::seconds kMapping{10};
inline constexpr std::chrono::seconds kRenewal{5};
inline constexpr std::chrono::seconds kRenewEvery{240};
inline constexpr std::chrono::seconds kRemoval{4};
inline constexpr std::chrono::seconds kGameConnect{3};
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::uint64_t kValiditySeconds = 28800;

inline constexpr std::string_view kBadMethod = "点对点连接方式无效";
inline constexpr std::string_view kNoLanSocket = "无法读取路由器本机地址";
inline constexpr std::string_view kNoLanRoute = "无法读取路由器路由";
inline constexpr std::string_view kNoLanAddress = "本机路由地址不可用";
inline constexpr std::string_view kNoListener = "无法建立点对点监听端口";
inline constexpr std::string_view kNoListenerPort = "无法读取点对点端口";
inline constexpr std::string_view kBadChosenIpv6 = "请选择检测到的本机公网 IPv6";
inline constexpr std::string_view kNoPublicAddress = "公网地址不可用";
inline constexpr std::string_view kReasonNoGateway = "未发现支持 UPnP 的公网 IPv4 网关";
inline constexpr std::string_view kReasonInnerGateway =
    "路由器外侧是内网地址，UPnP 无法穿透运营商 NAT 或上层路由";
inline constexpr std::string_view kReasonMappingRefused =
    "路由器未允许临时 TCP 映射；不会申请永久端口规则";
// Why no entrance could be made: `reason`, and no public IPv6 either; the
// player is told that no relay was used.
std::string no_entrance_sentence(std::string_view reason);

// Connections the host handles at once for `max_players`.
std::size_t host_permits(std::uint32_t max_players);

struct HostRequest {
  std::string method;               // "auto", "upnp" or "ipv6"
  std::optional<std::string> ipv6;  // "ipv6": only this address
  std::string version;              // the hosted game version
  std::uint16_t game_port = 0;      // the game's port on 127.0.0.1
  std::uint32_t max_players = 0;
  // The session's end: the loop ends at the next tick once it reads true.
  std::shared_ptr<const std::atomic<bool>> finished;
  // The start's cancellation flag.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

boost::asio::awaitable<Result<Running>> host(HostRequest request);

}  // namespace multiplayer::p2p
