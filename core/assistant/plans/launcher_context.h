#pragma once
// The trusted snapshot of the launcher that goes with every assistant
// request: instances and their worlds, themes, managed Java roots, the
// machine's memory and the data directory's tree.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace state {
class AppState;
struct Database;
}  // namespace state

namespace assistant::plans {

inline constexpr std::size_t kMaxWorldsPerInstance = 80;
inline constexpr const char* kBuiltinThemeIds[] = {"ore", "deep", "moss", "amethyst"};

// The world folders in "saves" of `game_dir`, as the listing yields them: real
// directories (links not followed) holding a regular "level.dat", at most 80,
// names made valid UTF-8. Empty when "saves" is missing or unreadable.
std::vector<std::string> world_names(const std::filesystem::path& game_dir);

// The snapshot for `snapshot`'s instances, in their order. A part that
// cannot be read (the data directory's tree, the machine's memory, the theme
// library) is null.
json::value launcher_context(state::AppState& state, const state::Database& snapshot);

}  // namespace assistant::plans
