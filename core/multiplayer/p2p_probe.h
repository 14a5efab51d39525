#pragma once
// What this machine could offer a direct P2P host: its usable addresses,
// which of them the internet can reach, and the UPnP gateway with the
// external address it reports.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "platform/network_interfaces.h"

namespace multiplayer::p2p {

using IpAddress = boost::asio::ip::address;

inline constexpr std::size_t kMaxAddresses = 16;
inline constexpr std::size_t kMaxSearches = 6;
inline constexpr std::chrono::milliseconds kSearchTime{3000};
inline constexpr std::chrono::seconds kSearchCutOff{5};
inline constexpr std::chrono::seconds kExternalAddress{3};
inline constexpr std::chrono::seconds kGatewayKept{120};
inline constexpr std::chrono::seconds kNoGatewayKept{15};

inline constexpr std::string_view kNotePublicGateway =
    "已发现公网 IPv4 网关，开始联机时会尝试临时端口映射。";
inline constexpr std::string_view kNotePublicIpv6 =
    "已发现公网 IPv6，好友也需具备 IPv6。防火墙是否放行将在加入时检测。";
inline constexpr std::string_view kNoteNoEntrance =
    "暂未发现可用的公网入口。可开启路由器 UPnP、申请公网地址，或使用已有组网的手动直连。";
inline constexpr std::string_view kNoteInnerGateway =
    "网关外侧仍是内网地址，可能处于运营商 NAT 或双重路由；自动映射不能穿透上层网络。";

// Whether the internet can reach `address`.
bool public_ip(const IpAddress& address);

// The usable addresses among `listed`: no virtual interfaces, loopback,
// link-local or repeated addresses, IPv6 only where public; at most 16.
std::vector<IpAddress> usable_addresses(const std::vector<platform::InterfaceAddress>& listed);
// The same for this machine's interfaces; empty when they cannot be listed.
std::vector<IpAddress> interfaces();

// A found internet gateway, as the UPnP client describes it.
struct Gateway {
  std::string control_url;
  std::string service_type;
  std::string lan_address;  // this machine's address facing the gateway
  std::string root_description_url;
};

struct Discovery {
  std::optional<Gateway> gateway;
  std::optional<IpAddress> external;
};

// The gateway and its external address, from a process-wide cache while it
// is fresh.
boost::asio::awaitable<Discovery> discover();

#ifdef KESTROVE_TESTING
// Forgets the cached discovery, so that the next one searches at once.
void forget_discovery();
#endif

// The `p2p_network` answer for an address list and a discovery.
json::value probe_record(const std::vector<IpAddress>& addresses, const Discovery& discovery);

// The `p2p_network` command; it never fails.
boost::asio::awaitable<Result<json::value>> p2p_network();

}  // namespace multiplayer::p2p
