/*
 * Passes a path to the platform's opener and turns a non-zero error number into the system's text;
 * an instance is first looked up for its folder.
 */
#include "core/game/install/open_folder.h"

#include "platform/open_path.h"

namespace game::install {

Result<void> open_path(const std::filesystem::path& path) {
  if (int error = platform::open_path(path); error != 0) return fail(base::os_error_text(error));
  return {};
}

Result<void> open_instance(state::AppState& state, std::string id) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  return open_path(instance.game_dir);
}

}  // namespace game::install
