#pragma once
// The per-instance shell script that starts one instance in offline mode
// without the launcher window.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/game/install/offline_script_text.h"
#include "core/process/shell_quote.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace game::install {

inline constexpr std::string_view kLaunchScriptsFolder = "launch-scripts";

// The core's notes of the shared script text.
const OfflineScriptRules& offline_script_rules();

// The six lines of the script for the executable at `executable` and the instance `id`.
std::string offline_script_text(std::string_view executable, std::string_view id);

// "launch-scripts/<id>" and the system's script ending (".sh", ".command")
// under the data directory; an id that would
// name anything but one file in that folder is refused.
Result<std::filesystem::path> offline_script_path(const std::filesystem::path& data_dir,
                                                  std::string_view id);

// Writes the instance's script (replacing an earlier one) with mode 0700.
Result<void> offline_script(state::AppState& state, const state::Instance& instance);

// Writes the script of instance `id`, shows its folder and answers the script's path.
Result<std::string> offline_launcher(state::AppState& state, std::string id);

}  // namespace game::install
