#pragma once
#include <string>
#include <string_view>

namespace base {
// The name-based UUID the game itself gives an offline player of this name:
// 32 lower-case hex digits, no hyphens.
std::string offline_uuid(std::string_view player_name);
}  // namespace base
