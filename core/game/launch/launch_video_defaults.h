#pragma once
// Before a start, the light video settings the launcher proposes for the
// instance's game version go into options.txt, without overriding what the
// player chose. The frame-rate limit stays the launcher's only while it holds
// the value the launcher itself last wrote.

#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace game::launch {

// `core_jar_id` names the game version's rules; `refresh_rate` is the main
// display's rate in Hz.
Result<void> apply_video_defaults(state::AppState& state, const state::Instance& instance,
                                  std::string_view core_jar_id, std::uint32_t refresh_rate);

}  // namespace game::launch
