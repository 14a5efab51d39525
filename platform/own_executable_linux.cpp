#include <filesystem>

#include "platform/own_executable.h"

namespace platform {

Expected<std::string> own_executable() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error{error.value(), "/proc/self/exe"});
  if (!exe.is_absolute()) return failure("the system names no absolute path for this program");
  return exe.string();
}

}  // namespace platform
