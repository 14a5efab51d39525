#pragma once
// What an independent reader (tesseract) reads in a picture of a window.
// Header-only, for tests with or without the window layer.

#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "platform/spawn.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// What tesseract reads in the picture at `png`, in `languages` ("eng",
// "chi_sim"); empty when the reader fails.
inline std::string read_capture(const std::filesystem::path& png,
                                const std::string& languages = "eng") {
  std::filesystem::path out = png;
  out.replace_extension();
  // One thread: tesseract's OpenMP threads otherwise spin on every core, and
  // window tests run side by side would starve each other's pages.
  auto reader =
      platform::spawn({.program = "tesseract",
                       .arguments = {png.string(), out.string(), "-l", languages, "--psm", "11"},
                       .environment_changes = {{"OMP_THREAD_LIMIT", "1"}}});
  if (!reader) return {};
  auto ended = platform::reap(reader->pid);
  if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) return {};
  return read_file(out.string() + ".txt");
}

}  // namespace test_support
