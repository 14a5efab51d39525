#pragma once
// The user's folder for application data (Application Support on macOS; the
// user configuration folder here).

#include <filesystem>
#include <optional>

namespace platform {

// The folder's absolute path, or nothing when the user has none.
std::optional<std::filesystem::path> application_support_dir();

}  // namespace platform
