#pragma once
// The relay service's client: a host's control link that learns of arriving
// guests, the joiner's local entrance, and the WebSocket connections that
// carry each game connection's bytes as binary messages.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "relay/invite.h"
#include "relay/running.h"

namespace relay {

// The waits and limits of the link, in one place.
inline constexpr std::chrono::seconds kOpen{12};
inline constexpr std::chrono::seconds kFirstReply{15};
inline constexpr std::chrono::seconds kHostPing{20};
inline constexpr std::chrono::seconds kJoinExpiryCheck{30};
inline constexpr std::size_t kMessageBytes = 65536;
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kReplyBytes = 4096;
inline constexpr std::size_t kPipeBufferBytes = 32768;
inline constexpr std::uint32_t kMaxPlayers = 20;
// Game connections a joiner pipes at once; a host allows this many beyond
// its player count, so a faulty relay cannot flood the game's port.
inline constexpr std::size_t kSpareConnections = 4;

inline constexpr std::string_view kOpenTimedOut = "中继连接超时，请检查服务是否部署";
inline constexpr std::string_view kOpenFailed = "无法连接中继，请检查 HTTPS、WebSocket 转发和证书";
inline constexpr std::string_view kSendFailed = "中继连接已断开";
inline constexpr std::string_view kNoReply = "中继没有响应";
inline constexpr std::string_view kReplyBroken = "中继响应中断";
inline constexpr std::string_view kRelayClosed = "中继已关闭";
inline constexpr std::string_view kIncompatible = "中继协议不兼容";
inline constexpr std::string_view kReplyTooLarge = "中继响应过大";
inline constexpr std::string_view kReplyNotJson = "中继响应格式错误";
inline constexpr std::string_view kRefused = "中继拒绝连接";
inline constexpr std::string_view kBadHostArguments = "端口或人数无效";
inline constexpr std::string_view kNoRoom = "中继未返回房间";
inline constexpr std::string_view kNoToken = "中继未返回邀请凭据";
inline constexpr std::string_view kNoExpiry = "中继未返回有效期";
inline constexpr std::string_view kNotRelayCode = "该联机码不需要中继";
inline constexpr std::string_view kNoEntrance = "无法创建本机联机入口";
inline constexpr std::string_view kNoEntrancePort = "无法读取本机端口";

// The host's link; dropping it ends the link and every connection it carries.
boost::asio::awaitable<Result<Running>> host(std::string endpoint, std::string version,
                                             std::uint16_t port, std::uint32_t max_players);

// The joiner's local entrance to a "relay" invitation's room.
boost::asio::awaitable<Result<Joined>> join(Invite invite);

}  // namespace relay
