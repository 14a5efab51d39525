#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace net {
// "{context}：{message}（HTTP {status}）" for a status that is not a success.
std::string http(std::uint16_t status, std::string_view context);
}  // namespace net
