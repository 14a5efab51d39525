#pragma once
// Removing a whole folder that other programs may change while it goes:
// every step works on an open folder descriptor, so a symbolic link that
// appears after the checks is removed itself and never followed, and the
// walk never leaves the file system the folder is on.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/base/result.h"

namespace game::versions {

// Removes the entry `name` of the folder `parent`, with its whole content when
// it is a folder. Nothing there counts as done. The error is the system's text,
// or the tree check's sentence for a mount point or a tree deeper than
// `max_level`.
Result<void> remove_tree(const std::filesystem::path& parent, std::string_view name,
                         std::size_t max_level = 128);

// Removes the entry `name` of the folder `parent` when it is not a folder.
Result<void> remove_file(const std::filesystem::path& parent, std::string_view name);

}  // namespace game::versions
