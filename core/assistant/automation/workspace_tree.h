#pragma once
// The top level of the data directory as the assistant and the data-folder
// view see it: names and kinds only, private entries and links left out.

#include <cstddef>
#include <filesystem>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::automation {

// Entries looked at, listed or not, before the listing stops.
inline constexpr std::size_t kTreeEntriesLookedAt = 200;

// {"entries": [{"directory", "name"}...], "folder": last component of the
// working root}, entries in the order the folder gives them.
Result<json::value> tree(const std::filesystem::path& data_dir);
// The same for the state's data directory.
Result<json::value> tree(state::AppState& state);

}  // namespace assistant::automation
