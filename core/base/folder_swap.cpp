#include "core/base/folder_swap.h"

#include <cerrno>
#include <cstdio>

#include "platform/rename_no_replace.h"

namespace base {

std::expected<void, FolderSwapFailure> swap_folder(const std::filesystem::path& target,
                                                   const std::filesystem::path& fresh,
                                                   const std::filesystem::path& aside) {
  using Step = FolderSwapFailure::Step;
  if (std::rename(target.c_str(), aside.c_str()) != 0)
    return std::unexpected(FolderSwapFailure{Step::set_aside, errno, 0});
  if (const std::error_code moved = platform::rename_no_replace(fresh, target)) {
    if (std::rename(aside.c_str(), target.c_str()) != 0)
      return std::unexpected(FolderSwapFailure{Step::put_back, errno, moved.value()});
    return std::unexpected(FolderSwapFailure{Step::put_in, moved.value(), 0});
  }
  return {};
}

}  // namespace base
