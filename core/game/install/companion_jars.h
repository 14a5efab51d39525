#pragma once
// The companion mod builds the core carries, one per base game version.
// None is carried until the mod has code a loader can start: an archive of
// metadata alone would keep every Fabric game that gets it from starting.

#include <optional>
#include <string>
#include <string_view>

namespace game::install {

// The mod archive for exactly that base game version; nothing when none is
// carried. A test build reads stand-in archives, "<version>.jar", from the
// folder KESTROVE_TEST_COMPANION_BUILDS names; a release build has none.
std::optional<std::string> carried_build(std::string_view base_version);

}  // namespace game::install
