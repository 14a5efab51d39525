#include "core/base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/file_descriptor.h"

namespace base {

Result<FoundFile> open_found_file(const std::filesystem::path& path, Links links) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  FoundFile found;
  found.descriptor.reset(platform::retry_on_eintr([&] { return ::open(path.c_str(), flags); }));
  if (!found.descriptor.valid()) return fail(last_os_error());
  struct stat info {};
  if (::fstat(found.descriptor.get(), &info) != 0) return fail(last_os_error());
  // A folder gives the system's own text, as reading it always has.
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return fail(last_os_error());
  }
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotARegularFile));
  found.size = static_cast<std::uint64_t>(info.st_size);
  return found;
}

Result<std::optional<std::string>> read_file_up_to(const std::filesystem::path& path,
                                                   std::size_t cap, Links links) {
  KS_TRY_ASSIGN(FoundFile found, open_found_file(path, links));
  const platform::FileDescriptor& file = found.descriptor;
  // Room for the whole file and one byte more, so that a file of the size
  // fstat reports is read in one call and its end seen by the next; one byte
  // past the cap tells a larger file apart. A file that grows meanwhile, or
  // one without a size, is read on in larger steps.
  const std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
  constexpr std::size_t kStep = 1 << 16;
  std::size_t room = kStep;
  if (found.size > 0) room = static_cast<std::size_t>(found.size) + 1;
  std::string bytes;
  bytes.resize(std::min(room, limit));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used >= limit) return std::optional<std::string>();
      bytes.resize(std::min(limit, used + std::max(kStep, used / 2)));
    }
    const ssize_t got = platform::retry_on_eintr(
        [&] { return ::read(file.get(), bytes.data() + used, bytes.size() - used); });
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > cap) return std::optional<std::string>();
  bytes.resize(used);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  KS_TRY_ASSIGN(std::optional<std::string> bytes,
                read_file_up_to(path, std::numeric_limits<std::size_t>::max()));
  return std::move(*bytes);
}

}  // namespace base
