#pragma once
// The per-user folders the core keeps data in and searches for Java.

#include <filesystem>
#include <optional>

namespace platform {

// The user's home folder, when known.
std::optional<std::filesystem::path> home_dir();

// The per-user folder for application data: Library/Application Support of
// the home folder on macOS; on Linux the XDG data folder (~/.local/share).
std::optional<std::filesystem::path> application_support_dir();

}  // namespace platform
