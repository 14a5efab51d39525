/*
 * Opens a file and collects its bytes in memory, giving up once they pass the caller's cap.
 * Callers see three outcomes: a failed system call is an error, too much data is an empty
 * optional, and otherwise the bytes come back as one string.
 */
#include "core/accounts/themes/bounded_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace accounts::themes {

Result<OpenedFile> open_for_reading(const std::filesystem::path& path, bool follow_links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  OpenedFile file;
  file.descriptor.reset(platform::retry_on_eintr([&] { return ::open(path.c_str(), flags); }));
  if (!file.descriptor.valid()) return fail(base::last_os_error());
  if (::fstat(file.descriptor.get(), &file.info) != 0) return fail(base::last_os_error());
  return file;
}

Result<std::optional<std::string>> read_up_to(OpenedFile& file, std::size_t cap) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = platform::retry_on_eintr(
        [&] { return ::read(file.descriptor.get(), buffer, sizeof buffer); });
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) return std::optional<std::string>(std::move(bytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Tested after each append, so exactly cap bytes still pass and memory overshoots the cap by
    // at most one 65536-byte buffer.
    if (bytes.size() > cap) return std::optional<std::string>();
  }
}

Result<std::optional<std::string>> read_up_to(const std::filesystem::path& path, std::size_t cap,
                                              bool follow_links) {
  KS_TRY_ASSIGN(OpenedFile file, open_for_reading(path, follow_links));
  return read_up_to(file, cap);
}

}  // namespace accounts::themes
