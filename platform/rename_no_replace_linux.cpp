/*
 * Gives files and folders new names through single kernel calls, so no separate existence check
 * can go stale before the rename. Failures come back as errno values in the generic category,
 * which lets callers compare them with `std::errc`. Publishing tries a hard link first and falls
 * back to the no-replace rename.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/rename_no_replace.h"

namespace platform {

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

std::error_code publish_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  // link() itself fails with EEXIST on a taken name; that error is not among the fallback ones, so
  // it reaches the caller as `file_exists`.
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  const int error = errno;
  // File systems without hard links answer one of these.
  if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK)
    return rename_no_replace(from, to);
  return std::error_code(error, std::generic_category());
}

std::error_code exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int error = errno;
  // Kernels and file systems without the exchange answer one of these.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
    return std::make_error_code(std::errc::function_not_supported);
  return std::error_code(error, std::generic_category());
}

}  // namespace platform
