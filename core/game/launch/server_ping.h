#pragma once
// The status exchange of the game's network protocol, as the game's server
// list runs it, and the command that answers the pages with its summary.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/process/status_bytes.h"

namespace game::launch {

inline constexpr std::string_view kConnectFailed = "无法连接服务器，请检查地址、端口和防火墙";
inline constexpr std::string_view kSendFailed = "无法发送服务器状态请求";
inline constexpr std::string_view kLengthIncomplete = "服务器状态响应不完整";
inline constexpr std::string_view kLengthVarIntInvalid = "服务器返回无效的 VarInt";
inline constexpr std::string_view kLengthOutOfRange = "服务器状态响应超过 256 KiB 或格式无效";
inline constexpr std::string_view kPacketInterrupted = "服务器状态响应中断";
inline constexpr std::string_view kDataIncomplete = "服务器数据不完整";
inline constexpr std::string_view kDataLengthInvalid = "服务器数据长度无效";
inline constexpr std::string_view kNotJavaStatus = "服务器没有返回 Java 状态协议";
inline constexpr std::string_view kJsonLengthOverflow = "状态长度溢出";
inline constexpr std::string_view kJsonLengthIncomplete = "服务器 JSON 长度不完整";
inline constexpr std::string_view kJsonInvalid = "服务器返回无效 JSON";
inline constexpr std::string_view kTimedOut = "查询超时，未取得 MC 服务器状态";

inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::size_t kMaxPacketBytes = 262'144;

// Reads one VarInt at `position` and moves past it.
Result<std::int32_t> decode(std::string_view buffer, std::size_t& position);

// The whole exchange with the server named by `address`, within `limit`.
boost::asio::awaitable<Result<json::value>> probe(std::string address,
                                                  std::chrono::milliseconds limit = kProbeLimit);

// Command `minecraft_server_status`.
boost::asio::awaitable<Result<json::value>> minecraft_server_status(std::string address);

}  // namespace game::launch
