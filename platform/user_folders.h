#pragma once
// The user's home folder, where the core searches for Java installations.

#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

// The home folder, when known.
std::optional<std::filesystem::path> home_dir();

// The folders of the system's secret store for this user (the keyrings of
// the Secret Service here, the Keychains folder on macOS), whether they
// exist or not; empty when no home is known.
std::vector<std::filesystem::path> secret_store_folders();

}  // namespace platform
