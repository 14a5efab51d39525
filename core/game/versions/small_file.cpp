/*
 * Opens the path once and does the type check and the read on that one descriptor, so the file
 * that was checked is the file that is read, even if the name is given to another one in between.
 */
#include "core/game/versions/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"

namespace game::versions {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap,
                                           FinalLink link) {
  const int no_follow = link == FinalLink::refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  platform::FileDescriptor file(platform::retry_on_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow);
  }));
  if (!file.valid()) return std::nullopt;
  struct stat metadata {};
  if (::fstat(file.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return std::nullopt;

  // The extra byte tells a file of exactly the cap from a larger one: with a cap of 4, four bytes
  // are returned and a fifth gives nothing.
  std::string bytes(cap + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = platform::retry_on_eintr(
        [&] { return ::read(file.get(), bytes.data() + filled, bytes.size() - filled); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > cap) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

}  // namespace game::versions
