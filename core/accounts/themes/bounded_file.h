#pragma once
// Reading the theme files with a size cap, never waiting on a pipe or a
// device that something planted in their place.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "platform/file_descriptor.h"

namespace accounts::themes {

struct OpenedFile {
  platform::FileDescriptor descriptor;
  struct stat info {};
};

// Opens `path` for reading without blocking; with `follow_links` false a
// symbolic link in the last place fails to open. The error is the system's
// text.
Result<OpenedFile> open_for_reading(const std::filesystem::path& path, bool follow_links);

// The rest of the file when it holds at most `cap` bytes, else nothing.
Result<std::optional<std::string>> read_up_to(OpenedFile& file, std::size_t cap);
Result<std::optional<std::string>> read_up_to(const std::filesystem::path& path, std::size_t cap,
                                              bool follow_links);

}  // namespace accounts::themes
