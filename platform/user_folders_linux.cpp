/*
 * Finds the user's folders from the environment, with the password database as the second source
 * for the home. Relative paths are passed over, since their meaning would change with the working
 * directory.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/user_folders.h"

namespace platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir == '/')
    return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

std::vector<std::filesystem::path> secret_store_folders() {
  std::vector<std::filesystem::path> folders;
  // The Secret Service keeps its keyrings in the user's data folder.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    folders.push_back(std::filesystem::path(data) / "keyrings");
  // Added beside the XDG_DATA_HOME folder, so both places, or one place twice, can be listed.
  if (auto home = home_dir()) folders.push_back(*home / ".local/share/keyrings");
  return folders;
}

}  // namespace platform
