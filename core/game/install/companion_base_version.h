#pragma once
// Which base game version an instance really runs, for the launcher's own
// in-game mod "Vantlock_game".

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace game::install {

inline constexpr std::string_view kBaseVersionUnknown =
    "无法识别这个实例的 Minecraft 版本，请在原启动器补全版本信息后重新导入。实例名称可以保留。";

// The base game version the instance really runs.
Result<std::string> base_mc(state::AppState& state, const state::Instance& instance);

}  // namespace game::install
