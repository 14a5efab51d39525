#pragma once
// The game's server list ping, as far as the status answer: a handshake
// for the status state, one status request, one response with a JSON
// document. No latency ping, no SRV lookup.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace engine {

inline constexpr std::string_view kAddressHint = "请填写服务器域名或 IP，例如 ";
inline constexpr std::string_view kExampleAddress = "play.example.com:25565";
inline constexpr std::string_view kAddressBlank = "服务器地址不能包含空白字符";
inline constexpr std::string_view kPortInvalid = "端口应为 1–65535";
inline constexpr std::string_view kStatusSendFailed = "无法发送状态请求";
inline constexpr std::string_view kStatusIncomplete = "状态响应不完整：";
inline constexpr std::string_view kStatusLengthInvalid = "状态响应超过 256 KiB 或格式无效";
inline constexpr std::string_view kStatusInterrupted = "状态响应中断";
inline constexpr std::string_view kStatusJsonLength = "状态 JSON 长度无效";
inline constexpr std::string_view kStatusJsonInvalid = "服务器返回了无效的 JSON";
inline constexpr std::string_view kVarIntOverflow = "状态响应的 VarInt 溢出";
inline constexpr std::string_view kStatusNote =
    "标题来自描述首行；玩家样本由服务器决定。非默认端口请明确填写，当前查询未使用 DNS SRV。";

struct Endpoint {
  std::string host;
  std::uint16_t port = 25565;
};

Result<Endpoint> endpoint(std::string_view address);

// A chat component as runs of text that share one look, for the card to
// colour: [{"text", "color" ("#RRGGBB", when set), and "bold", "italic",
// "underlined", "strikethrough", "obfuscated" when true}]. Colours and
// formats come from the members and from "§" codes inside the texts; the
// codes themselves are dropped, so the texts joined read as the plain
// description.
json::array component_runs(const json::value& value);

// The server's icon, checked: a 64×64 PNG drawn again as our own PNG, as a
// data URL; nothing when the server sent none or one that is not that.
std::optional<std::string> server_icon(const json::value& favicon);

// The answer of "minecraft_server_status" for `address`.
boost::asio::awaitable<Result<json::value>> ServerStatus(
    std::string address, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace engine
