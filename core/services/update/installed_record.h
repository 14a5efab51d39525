#pragma once
// The note a successful install leaves in the update folder ("installed.json"),
// so that the launcher it started can say which version was just installed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace services::update {

std::filesystem::path installed_path(const std::filesystem::path& data_dir);

// Keeps `version` as the one just installed.
Result<void> write_installed(const std::filesystem::path& data_dir, std::string_view version);

// The version the note names when it is `running` (the launcher started
// after that install), then the note is gone; nothing when there is none,
// it names another version or it cannot be read.
std::optional<std::string> take_installed(const std::filesystem::path& data_dir,
                                          std::string_view running);

}  // namespace services::update
