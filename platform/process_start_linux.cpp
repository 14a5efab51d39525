/*
 * Reads a process's start time from its one-line /proc stat entry, by skipping past the program
 * name and counting space-separated fields up to the 22nd.
 */
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/process_start.h"

namespace platform {

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // Zero and negative numbers name no single process, so they are refused before a path is built.
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  char buffer[1024];
  const ssize_t size =
      retry_on_eintr([&] { return ::read(file.get(), buffer, sizeof buffer - 1); });
  if (size <= 0) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own; the
  // fields after the last ")" start with the state, field 3.
  std::string_view text(buffer, static_cast<std::size_t>(size));
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  text.remove_prefix(name_end + 1);
  constexpr int kStartTimeField = 22;
  // After "12 (a b) S 1 ..." the text left is " S 1 ...", so the count begins with "S" as field 3
  // and "1" as field 4.
  for (int field = 3; field <= kStartTimeField; ++field) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    const std::size_t end = std::min(text.find(' '), text.size());
    if (field == kStartTimeField) {
      std::uint64_t ticks = 0;
      auto [rest, error] = std::from_chars(text.data(), text.data() + end, ticks);
      // The whole field must be a number that fits 64 bits; a partly read one is refused.
      if (error != std::errc() || rest != text.data() + end) return std::nullopt;
      return ticks;
    }
    // The line ended before the start time was reached.
    if (end == text.size()) return std::nullopt;
    text.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace platform
