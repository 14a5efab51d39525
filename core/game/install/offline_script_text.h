#pragma once
// The text of the per-instance offline launch script, shared by the core and
// the desktop host. The two programs have always written other notes, and
// only one points the launcher at its data directory or falls back to an
// installed copy; those differences are the fields of an OfflineScriptRules
// table each side passes in, so the script is put together once.

#include <string>
#include <string_view>

namespace game::install {

struct OfflineScriptRules {
  // The comment line under the shebang.
  std::string_view note;
  // Set to the data directory before the launcher starts; none when empty.
  std::string_view data_dir_variable;
  // When the executable the script names is gone, the copy installed in
  // /Applications starts instead.
  bool installed_fallback = false;
};

// The script that starts `executable` in its offline-launch mode for the
// instance `id` (and on `data_dir` when the rules set a variable for it).
// Every outside text is quoted for the shell.
std::string offline_script_text(std::string_view executable, std::string_view id,
                                std::string_view data_dir, const OfflineScriptRules& rules);

}  // namespace game::install
