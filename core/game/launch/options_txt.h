#pragma once
// Just before a start, the game's own options.txt is brought in line with two
// launch decisions: the game language follows the system's, and fullscreen
// follows the window mode. Only those keys change; every other line stays.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/game/launch/launch_options.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace game::launch {

// The id of the core game jar of the instance's version (the version file's
// "jar" entry, else its id); the launch resolves it from the version files.
using CoreJarId = std::function<Result<std::string>()>;

// Adjusts options.txt in the instance's game folder. `auto_language` is the
// launcher-wide setting; the instance's own choice, when made, wins.
Result<void> prepare(state::AppState& state, const state::Instance& instance,
                     const Options& options, bool auto_language, const CoreJarId& core_jar_id);

// The same, with the system locale given.
Result<void> prepare_with_locale(const state::Instance& instance, const Options& options,
                                 bool auto_language, const CoreJarId& core_jar_id,
                                 std::string_view locale);

// The system's locale text (the macOS preference "AppleLocale", or the platform's).
std::string system_locale();

// The game language for a locale text, in the lower-case form of 1.11 and later.
std::string language_code(std::string_view locale);

// The code as the game version with that core jar id spells it (1.0 to 1.10: "xx_YY").
std::string code_for_version(std::string_view code, std::string_view core_jar_id);

// The options text with the lines of the changed keys replaced by new lines at the end.
std::string apply_changes(std::string_view text,
                          const std::vector<std::pair<std::string, std::string>>& changes);

}  // namespace game::launch
