#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/rename_no_replace.h"

namespace platform {

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

}  // namespace platform
