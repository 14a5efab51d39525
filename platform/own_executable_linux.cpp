#include <filesystem>

#include "platform/own_executable.h"

namespace platform {
namespace {

Expected<std::string> read_own() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error{error.value(), "/proc/self/exe"});
  if (!exe.is_absolute()) return failure("the system names no absolute path for this program");
  return exe.string();
}

// The kernel's link follows the file itself: once an update has swapped the
// program's folder for a new one, it names the old folder under its new name
// (or a deleted file), not the path the program was started from. That path
// is taken once, before main, while the two still agree.
const Expected<std::string>& at_start() {
  static const Expected<std::string> path = read_own();
  return path;
}

[[maybe_unused]] const bool taken_at_start = (at_start(), true);

}  // namespace

Expected<std::string> own_executable() {
  return at_start();
}

}  // namespace platform
