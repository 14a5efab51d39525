/*
 * Writes executable shell scripts to disk; fake_java builds on script with a body that prints a
 * version line.
 */
#include "tests/support/java_stand_ins.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

std::string script(const std::filesystem::path& path, std::string_view body) {
  std::filesystem::create_directories(path.parent_path());
  std::string text = "#!/bin/sh\n" + std::string(body) + "\n";
  // Close-on-exec, so a program started meanwhile cannot keep it open for writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  // A short write counts as a failure too, so a truncated script is not handed to a test.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write " + path.string());
  ::close(fd);
  return path.string();
}

std::string fake_java(const std::filesystem::path& path, std::uint64_t major) {
  // Java 8 reports itself in the old "1.8" form; major 21 gives "21.0.1".
  std::string version = major == 8 ? "1.8.0_402" : std::to_string(major) + ".0.1";
  return script(path, "echo 'openjdk version \"" + version + "\" 2024-01-16' >&2");
}

}  // namespace test_support
