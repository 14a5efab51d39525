#pragma once
// Reading a small file in a folder that other programs write to (a game
// folder, the archives): the read must not hang on a FIFO, read a device, or
// take in more than its cap.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace game::versions {

// Whether a symbolic link in place of the file itself is read through.
enum class FinalLink { follow, refuse };

// The content of the regular file at `path` when it holds at most `cap`
// bytes; nothing when it is missing, unreadable, not a regular file or larger,
// or (when refused) a symbolic link. Opens without blocking and reads at most
// `cap` + 1 bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap,
                                           FinalLink link = FinalLink::follow);

}  // namespace game::versions
