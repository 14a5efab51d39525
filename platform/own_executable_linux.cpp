#include <filesystem>

#include "platform/own_executable.h"

namespace platform {

std::optional<std::string> own_executable() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.is_absolute()) return std::nullopt;
  return exe.string();
}

}  // namespace platform
