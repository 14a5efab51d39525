#pragma once
#include <filesystem>
#include <string>

#include "core/state/result.h"

namespace model {
// The whole file as bytes; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);
}  // namespace model
