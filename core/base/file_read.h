#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/file_descriptor.h"

namespace base {

inline constexpr std::string_view kNotARegularFile = "这不是普通文件，未读取。";

enum class Links { follow, refuse };

struct FoundFile {
  platform::FileDescriptor descriptor;
  std::uint64_t size = 0;
};

// Opens for reading a file that was found in a folder rather than chosen by
// the player. A named pipe or device in its place is refused instead of held
// open (the open never waits for a writer), and with Links::refuse so is a
// symbolic link in the last place. The error is the system's text (a folder
// included), or kNotARegularFile.
Result<FoundFile> open_found_file(const std::filesystem::path& path, Links links);

// The whole file as bytes; the error is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The file's bytes when it holds at most `cap` of them, else nothing: a
// larger file is told apart by one byte more and never held whole. Only a
// regular file is read, as open_found_file opens it (links followed unless
// `links` refuses them). The error is the system's text, or kNotARegularFile.
Result<std::optional<std::string>> read_file_up_to(const std::filesystem::path& path,
                                                   std::size_t cap, Links links = Links::follow);
}  // namespace base
