/*
 * Judges access to protected places by trying to list a few fixed folders below the home folder,
 * and condenses the outcomes into a JSON status. The request to open a settings pane is answered
 * with an error.
 */
#include "core/assistant/automation/privacy_access.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/platform_identity.h"
#include "platform/user_folders.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kProbedPlaces = {".Trash", "Library/Mail",
                                                           "Library/Messages", "Library/Safari"};

enum class Access { accessible, restricted, neither };

// Only a permission error proves a restriction. Others, such as ENOENT for a missing folder, say
// nothing about access.
Access refusal(int error) {
  return error == EACCES || error == EPERM ? Access::restricted : Access::neither;
}

// A folder counts as accessible when it opens and its first entry reads.
Access probe(const fs::path& place) {
  // lstat does not follow links, so a symbolic link in a probed place counts as neither.
  struct stat info {};
  if (::lstat(place.c_str(), &info) != 0) return refusal(errno);
  if (!S_ISDIR(info.st_mode)) return Access::neither;
  DIR* folder = ::opendir(place.c_str());
  if (!folder) return refusal(errno);
  Access access = Access::accessible;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before each call. An empty folder thus stays accessible.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (!entry) {
      if (errno != 0) access = refusal(errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) break;
  }
  ::closedir(folder);
  return access;
}

}  // namespace

json::value permission_status() {
  std::int64_t accessible = 0;
  std::int64_t restricted = 0;
  if (auto home = platform::home_dir()) {
    for (std::string_view place : kProbedPlaces) {
      Access access = probe(*home / place);
      if (access == Access::accessible) ++accessible;
      if (access == Access::restricted) ++restricted;
    }
  }
  // One accessible place outweighs any refusals: 1 and 3 give "granted", 0 and 1 "required", 0 and
  // 0 "unknown", as when there is no home folder.
  std::string_view full_disk_access = accessible > 0   ? "granted"
                                      : restricted > 0 ? "required"
                                                       : "unknown";
  return json::object{{"accessible_locations", accessible},
                      {"elevated", ::geteuid() == 0},
                      {"full_disk_access", full_disk_access},
                      {"note", kPermissionNote},
                      {"platform", platform::this_platform().platform_name},
                      {"restricted_locations", restricted}};
}

Result<void> open_privacy_settings() {
  // Linux has no full-disk-access pane to open.
  return fail(base::os_error_text(EOPNOTSUPP));
}

}  // namespace assistant::automation
