#pragma once
// Showing an instance's folder, or any path, in the file manager.

#include <filesystem>
#include <string>

#include "core/base/result.h"
#include "core/state/app_state.h"

namespace game::install {

// Asks the desktop to show `path`; only a failure to start the opener is an
// error (the system's text). A file that could run is revealed, not started.
Result<void> open_path(const std::filesystem::path& path);

// Shows the game folder of instance `id` as recorded.
Result<void> open_instance(state::AppState& state, std::string id);

}  // namespace game::install
