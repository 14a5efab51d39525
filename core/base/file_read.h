#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace model {
// The whole file as bytes; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The file's bytes when it holds at most `cap` of them, else nothing: a
// larger file is told apart by one byte more and never held whole. The error
// is the system's text.
Result<std::optional<std::string>> read_file_up_to(const std::filesystem::path& path,
                                                   std::size_t cap);
}  // namespace model
