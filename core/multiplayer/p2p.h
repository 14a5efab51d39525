#pragma once
// The direct peer-to-peer transport: one plain TCP connection per game
// connection, opened with a challenge that proves the joiner holds the
// invitation's key and tells it whether the host's game is reachable.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "relay/invite.h"
#include "relay/running.h"

namespace multiplayer::p2p {

using relay::Invite;
using relay::Joined;
using relay::Running;

inline constexpr std::chrono::seconds kHandshake{4};
inline constexpr std::chrono::seconds kConnect{8};
inline constexpr std::chrono::seconds kExpiryCheck{5};
inline constexpr std::chrono::seconds kShutdown{8};
inline constexpr std::size_t kPipeBufferBytes = 16384;
inline constexpr std::size_t kJoinConnections = 4;

// "KSVP2P1" and a zero byte, then 32 random bytes.
inline constexpr std::string_view kMagic{"KSVP2P1\0", 8};
inline constexpr std::size_t kHelloBytes = 40;
inline constexpr std::size_t kAnswerBytes = 32;
inline constexpr unsigned char kGameReady = 0x01;

inline constexpr std::string_view kBadKey = "点对点联机码凭据无效";
inline constexpr std::string_view kHandshakeTimedOut = "点对点握手超时";
inline constexpr std::string_view kHelloNotSent = "点对点握手已断开";
inline constexpr std::string_view kNoAnswer = "点对点握手未完成";
inline constexpr std::string_view kWrongAnswer = "点对点联机码校验失败";
inline constexpr std::string_view kNoHello = "房主未返回点对点握手";
inline constexpr std::string_view kNotAnEntrance = "该端口没有运行 Kestrove 点对点入口";
inline constexpr std::string_view kAnswerNotSent = "点对点握手发送失败";
inline constexpr std::string_view kNoVerdict = "房主拒绝联机或游戏端口已关闭";
inline constexpr std::string_view kGameNotReady = "房主游戏端口尚未就绪";
inline constexpr std::string_view kConnectTimedOut =
    "无法直连房主：请检查双方 IPv6、公网地址和路由器/系统防火墙；没有改用中继。";
inline constexpr std::string_view kUnreachable =
    "房主点对点端口不可达，请让房主重新检测网络或调整防火墙；没有改用中继。";
inline constexpr std::string_view kNoEntrance = "无法建立本机点对点入口";
inline constexpr std::string_view kNoEntranceAddress = "无法读取本机联机地址";

using Key = std::array<unsigned char, 32>;

// The token's 64 hexadecimal digits as the handshake's HMAC-SHA256 key.
Result<Key> key(std::string_view token);

// The handshake on a fresh connection, within four seconds. The host sends
// the hello and checks the answer; the verdict byte is the host's to send
// after this. The joiner answers and reads the verdict.
boost::asio::awaitable<Result<>> authenticate(boost::asio::ip::tcp::socket& connection,
                                              const Key& key, bool host);

// An authenticated connection to the host of a "p2p" invitation.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect(const Invite& invite);

// Copies both ways until both directions ended (an end of stream is passed
// on as a half-close), then closes both.
boost::asio::awaitable<void> pipe(boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b);

// The joiner's entrance to the host of a "p2p" invitation.
boost::asio::awaitable<Result<Joined>> join(Invite invite);

}  // namespace multiplayer::p2p
