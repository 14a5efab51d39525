#pragma once
// The one reading of a game server address ("host", "host:port", "[v6]:port",
// a bare IP address), shared by the status ping, the launch options and the
// automatic join.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace game::launch {

inline constexpr std::uint16_t kDefaultPort = 25565;

inline constexpr std::string_view kAddressMissing =
    "请填写 MC 服务器地址，例如 mc.example.com:25565";
inline constexpr std::string_view kAddressUnreadable = "服务器地址格式不正确";
inline constexpr std::string_view kAddressNoHost = "服务器地址缺少主机名";
inline constexpr std::string_view kHostInvalid = "服务器主机名无效";
inline constexpr std::string_view kPortOutOfRange = "服务器端口须在 1–65535 之间。";

struct Endpoint {
  std::string host;
  std::uint16_t port = kDefaultPort;
  bool operator==(const Endpoint&) const = default;
};

// Splits an address text into host and port, or refuses it with one sentence.
Result<Endpoint> endpoint(std::string_view address);

}  // namespace game::launch
