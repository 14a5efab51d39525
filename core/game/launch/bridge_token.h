#pragma once
// The secret of one run's companion-mod bridge.

#include <string>
#include <string_view>

namespace game::launch {

// The game finds its run's secret in this variable of its environment.
inline constexpr std::string_view kBridgeTokenVariable = "VANTLOCK_BRIDGE_TOKEN";

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_bridge_token();

}  // namespace game::launch
