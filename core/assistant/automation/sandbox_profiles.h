#pragma once
// The sandbox profiles of assistant code runs, as the macOS sandbox launcher
// reads them: what a read-only diagnostic may read, and what a write run may
// change. Every path in them is a JSON string literal; callers pass paths
// already checked free of control characters.

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace assistant::automation {

// Reads the working root, the runtime's folder, the granted folders and the
// system's trees, never credentials nor the contents under "skins"; writes
// only to /dev/null; no network, since a run that may start without a click
// could otherwise send the data directory anywhere.
std::string readonly_profile(const std::filesystem::path& root,
                             const std::filesystem::path& runtime_folder,
                             const std::vector<std::filesystem::path>& read_folders);

// Reads everything but credentials and the contents under "skins", writes
// only below the canonical `folder`; the network only when `network`.
Result<std::string> sandbox_profile(const std::filesystem::path& folder, bool network);

}  // namespace assistant::automation
