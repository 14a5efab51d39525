/*
 * Swaps a finished folder into place by exchanging two names, or by two renames where the exchange
 * is not supported. Both hooks are process-wide atomics, and each replacer returns the previous
 * hook so that a test can restore it.
 */
#include "core/base/folder_swap.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/rename_no_replace.h"

namespace base {

namespace {

std::atomic<detail::NameExchange> name_exchange{&platform::exchange_names};
std::atomic<detail::SwapMoment> swap_moment{nullptr};

void moment(std::string_view name) {
  // Loaded once, so a hook cleared meanwhile can't become null between check and call.
  if (auto observe = swap_moment.load()) observe(name);
}

// `lstat` does not follow links, so a dangling link still counts as a name.
bool names_something(const std::filesystem::path& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0;
}

}  // namespace

detail::NameExchange detail::replace_name_exchange(NameExchange exchange) {
  return name_exchange.exchange(exchange);
}

detail::SwapMoment detail::replace_swap_moment(SwapMoment observe) {
  return swap_moment.exchange(observe);
}

std::expected<std::filesystem::path, FolderSwapFailure> swap_folder(
    const std::filesystem::path& target, const std::filesystem::path& fresh,
    const std::filesystem::path& aside) {
  using Step = FolderSwapFailure::Step;
  const std::error_code exchanged = name_exchange.load()(fresh, target);
  if (!exchanged) {
    moment("exchanged");
    // After the exchange the old folder bears the fresh one's name.
    return fresh;
  }
  if (exchanged != std::errc::function_not_supported) {
    // Nothing moved; which of the two names was wanting says which step failed.
    if (exchanged == std::errc::no_such_file_or_directory && !names_something(target))
      return std::unexpected(FolderSwapFailure{Step::set_aside, exchanged.value(), 0});
    return std::unexpected(FolderSwapFailure{Step::put_in, exchanged.value(), 0});
  }
  // Reached just when the exchange is unsupported; other errors have already returned.
  if (std::rename(target.c_str(), aside.c_str()) != 0)
    return std::unexpected(FolderSwapFailure{Step::set_aside, errno, 0});
  moment("set aside");
  if (const std::error_code moved = platform::rename_no_replace(fresh, target)) {
    // `moved` keeps the first error, since this rename may overwrite `errno`.
    if (std::rename(aside.c_str(), target.c_str()) != 0)
      return std::unexpected(FolderSwapFailure{Step::put_back, errno, moved.value()});
    return std::unexpected(FolderSwapFailure{Step::put_in, moved.value(), 0});
  }
  return aside;
}

}  // namespace base
