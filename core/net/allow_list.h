#pragma once
// Which URLs the core may fetch at all: https on one of the hosts of the
// allow-list, and the origin of a URL as the source-health memory keys it.

#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace net {

inline constexpr std::string_view kMalformedUrl = "下载地址格式错误";
inline constexpr std::string_view kNotAllowed = "下载地址不在允许的官方来源或受信任镜像列表。";

// The 23 entries of the allow-list in table order (two hosts stand twice).
std::span<const std::string_view> allowed_hosts();

// Ok when `url` uses https on an allowed host; otherwise the refusal.
Result<void> download_url(std::string_view url);

// "scheme://host" plus ":port" when the URL names a port that is not the
// scheme's default; "" for text that is no URL, "null" for an opaque origin.
std::string origin_key(std::string_view url);

}  // namespace net
