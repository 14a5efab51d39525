/*
 * Turns an instance id and a save folder name into a path, and hands it back only if the folder
 * holds a regular level.dat.
 */
#include "core/worlds/save_lookup.h"

#include <sys/stat.h>

#include <string>

#include "core/base/paths.h"
#include "core/state/app_state.h"

namespace worlds {

Result<std::filesystem::path> world(state::AppState& state, std::string_view instance_id,
                                    std::string_view folder_name) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  // Only a single path component passes, so neither ".." nor a nested folder such as "a/b" can be
  // named.
  if (folder_name.empty() || folder_name == "." || folder_name == ".." ||
      folder_name.find_first_of("/\\") != std::string_view::npos)
    return fail(std::string(kBadSaveName));
  KS_TRY_ASSIGN(std::filesystem::path save,
                base::safe_relative(instance.game_dir, "saves/" + std::string(folder_name)));
  struct stat info {};
  if (::stat(save.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(std::string(kNotASave));
  // A folder alone is not enough: without a level.dat it gets the same answer as a missing one.
  KS_TRY_ASSIGN(std::filesystem::path level, base::safe_relative(save, "level.dat"));
  if (::stat(level.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(std::string(kNotASave));
  return save;
}

}  // namespace worlds
