#pragma once
#include <filesystem>

#include "core/base/result.h"

namespace base {

// Makes `folder` and its missing parents with `mode`; folders that exist
// stay as they are. The error is the system's text.
Result<void> create_folders(const std::filesystem::path& folder, unsigned mode);

}  // namespace base
