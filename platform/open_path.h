#pragma once
// Showing a path to the player in the desktop's file manager. A folder is
// shown; a document is opened with its handler; a file that could run is
// only revealed in its folder, never started.

#include <filesystem>
#include <string>

namespace platform {

// Starts the opener for `path` and returns at once, without waiting for it
// or looking at its exit status. Answers 0 when the opener started, else the
// error number of the failed start.
int open_path(const std::filesystem::path& path);

// Whether opening `path` with a handler could run it as a program.
bool could_run(const std::filesystem::path& path);

}  // namespace platform
