/*
 * Returns the end of an instance's log as text. The id must belong to a known instance and give a
 * path inside the data directory before the file is opened.
 */
#include "core/assistant/automation/read_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"

namespace assistant::automation {

Result<std::string> read_logs(state::AppState& state, std::string id) {
  auto instance = state.instance(id);
  if (!instance) return std::unexpected(std::move(instance).error());
  // The id comes from the state file; it still may not lead out of "logs".
  auto path = base::safe_relative(state.data_dir(), "logs/" + id + ".log");
  if (!path) return std::unexpected(std::string(kNoGameLog));

  platform::FileDescriptor file(
      platform::retry_on_eintr([&] { return ::open(path->c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) return std::unexpected(std::string(kNoGameLog));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(base::last_os_error());
  // A log of 70000 bytes is read from offset 4464, one of 100 bytes from 0.
  off_t start = info.st_size >= static_cast<off_t>(kLogTailBytes)
                    ? info.st_size - static_cast<off_t>(kLogTailBytes)
                    : 0;

  std::string bytes(kLogTailBytes, '\0');
  std::size_t filled = 0;
  // pread may deliver less than asked, so reading resumes after the filled part. The fixed buffer
  // bounds the result even if the log grows meanwhile; a short file ends the loop, and the resize
  // drops the unused zeros.
  while (filled < bytes.size()) {
    ssize_t got = platform::retry_on_eintr([&] {
      return ::pread(file.get(), bytes.data() + filled, bytes.size() - filled,
                     start + static_cast<off_t>(filled));
    });
    if (got < 0) return std::unexpected(base::last_os_error());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return base::utf8::lossy(bytes);
}

}  // namespace assistant::automation
