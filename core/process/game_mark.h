#pragma once
// The mark a running game leaves in its instance's runtime folder: a file
// the launching core locks and hands to the game's process, so the lock
// lives exactly as long as the game does, whichever core started it and
// whether that core is still there. Beside the lock the file records the
// game's process id and start time, which is how a later core reaches it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/file_descriptor.h"

namespace process {

inline constexpr std::string_view kGameMarkFile = "game.lock";

// runtime/<id>/game.lock below the data directory.
Result<std::filesystem::path> game_mark_path(const std::filesystem::path& data_dir,
                                             std::string_view instance_id);

// The mark of a launch about to start, locked by this process; nothing when
// a game of the instance holds it.
Result<std::optional<platform::FileDescriptor>> take_game_mark(
    const std::filesystem::path& data_dir, std::string_view instance_id);

// Writes the started game's process id and start time into the mark.
Result<void> record_game(int mark, pid_t pid);

struct MarkedGame {
  std::string instance_id;
  std::uint32_t pid = 0;         // 0 when the record cannot be read
  std::uint64_t start_time = 0;  // as platform::process_start_time gives it
  std::filesystem::path mark;
};

// Every game holding a mark below the data directory.
std::vector<MarkedGame> marked_games(const std::filesystem::path& data_dir);

// Blocks until the game holding the mark has ended; false when the mark
// could not be waited on.
bool wait_for_game_end(const std::filesystem::path& mark);

}  // namespace process
