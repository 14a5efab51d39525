/*
 * Reads files into memory as raw bytes, with or without a size cap.
 */
#include "core/state/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "platform/file_descriptor.h"

namespace model {

// A file of exactly cap bytes is returned; one byte more gives an empty optional, which is not an
// error. The check follows the append, so memory can pass cap by up to one buffer.
Result<std::optional<std::string>> read_file_up_to(const std::filesystem::path& path,
                                                   std::size_t cap) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(last_os_error());
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got =
        platform::retry_on_eintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
    if (got < 0) return fail(last_os_error());
    if (got == 0) return std::optional<std::string>(std::move(bytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > cap) return std::optional<std::string>();
  }
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  KS_TRY_ASSIGN(std::optional<std::string> bytes,
                read_file_up_to(path, std::numeric_limits<std::size_t>::max()));
  // No string can exceed the largest size_t, so the optional holds a value.
  return std::move(*bytes);
}

}  // namespace model
