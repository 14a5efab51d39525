/*
 * Derives the user's configuration folder from XDG_CONFIG_HOME, or else as ".config" under the
 * home folder, which comes from HOME or the password database. Only the path is built; nothing is
 * created or looked for on disk.
 */
#include "platform/app_support_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, since its first character is the terminator.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 with `found` null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> application_support_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return config;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

}  // namespace platform
