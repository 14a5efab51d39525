/*
 * Names the files of the update folder and guards access to them. cache_access checks or makes the
 * folder, read_bounded reads one file under a size cap, and failures come back as the header's
 * fixed messages. Types are taken with symlink_status, so a link is judged as a link and not as
 * its target.
 */
#include "core/services/update/update_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/file_read.h"

namespace services::update {
namespace fs = std::filesystem;

fs::path folder_path(const fs::path& data_dir) {
  return data_dir / kFolderName;
}
fs::path manifest_path(const fs::path& data_dir) {
  return folder_path(data_dir) / "ready.json";
}
fs::path payload_path(const fs::path& data_dir) {
  return folder_path(data_dir) / "package.bin";
}
fs::path failure_path(const fs::path& data_dir) {
  return folder_path(data_dir) / "last-error.json";
}

Result<bool> cache_access(const fs::path& data_dir, bool create) {
  const fs::path folder = folder_path(data_dir);
  std::error_code error;
  fs::file_status status = fs::symlink_status(folder, error);
  // The type is tested before the error code, because a missing path may set the code as well.
  if (status.type() == fs::file_type::not_found) {
    if (!create) return false;
    // EEXIST is let through: the folder may have appeared since the check, and the second look
    // decides whether it is a directory.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(std::string(kFolderNotCreated));
    status = fs::symlink_status(folder, error);
    if (error) return fail(std::string(kFolderUnreadable));
  } else if (error) {
    return fail(std::string(kFolderUnreadable));
  }
  if (status.type() != fs::file_type::directory) return fail(std::string(kFolderNotDirectory));
  return true;
}

Result<void> remove_file_if_present(const fs::path& path) {
  std::error_code error;
  // For a link, this removes the link itself and leaves its target.
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(std::string(kRemoveFailed));
  return {};
}

Result<std::optional<std::string>> read_bounded(const fs::path& path, std::size_t cap) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
  if (error) return fail(std::string(kCacheUnreadable));
  if (status.type() != fs::file_type::regular) return fail(std::string(kCacheFormatOrSize));
  const auto size = fs::file_size(path, error);
  if (error) return fail(std::string(kCacheUnreadable));
  if (size > cap) return fail(std::string(kCacheFormatOrSize));
  // Opened without following a link, in case one took the file's place since.
  auto found = base::open_found_file(path, base::Links::refuse);
  if (!found) return fail(std::string(kCacheNotOpened));
  std::string bytes;
  char buffer[16384];
  // The file may have grown since its size was taken, so the cap is enforced again here. At a cap
  // of 131072, eight full reads still fit, and a ninth either finds the end or goes over; memory
  // stays within the cap plus one buffer.
  while (bytes.size() <= cap) {
    const ssize_t got = ::read(found->descriptor.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is repeated.
      if (errno == EINTR) continue;
      return fail(std::string(kCacheReadBroken));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.size() > cap) return fail(std::string(kCacheTooLarge));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace services::update
