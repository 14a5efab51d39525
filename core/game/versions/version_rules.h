#pragma once
// Whether a library entry or an argument item of a version file applies to a
// system: its OS name, processor and release as the platform layer gives
// them, with no optional feature switched on.

#include "core/base/json_fwd.h"
#include "platform/platform_identity.h"

namespace game::versions {

// Answers true for an item without a rule list, false for an empty one, else
// the action of the last rule that applies ("allow" allows).
bool rules_allow_for_os(const json::value& item,
                        const platform::PlatformIdentity& system = platform::this_platform());

}  // namespace game::versions
