#pragma once
// Whether this machine reaches the public internet right now: two probes at
// once, the first answer that is not an error decides.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/net/http_transport.h"

namespace net {

// What a command that needs the network says when `is_online` is false.
inline constexpr std::string_view kOffline = "当前离线。只可启动或管理已有实例；连接网络后重试。";

// True as soon as one probe answers with a status from 200 to 399; false
// once both failed, at the latest after the probe limit. Never fails.
boost::asio::awaitable<bool> is_online(net::Client client);

}  // namespace net
