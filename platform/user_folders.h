#pragma once
// The user's home folder, where the core searches for Java installations.

#include <filesystem>
#include <optional>

namespace platform {

// The home folder, when known.
std::optional<std::filesystem::path> home_dir();

}  // namespace platform
