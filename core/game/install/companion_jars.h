#pragma once
// The companion mod builds the core carries, one per base game version.

#include <span>
#include <string_view>

namespace game::install {

// The mod archive for exactly that base game version; empty when none is carried.
std::span<const unsigned char> embedded_jar(std::string_view base_version);

}  // namespace game::install
