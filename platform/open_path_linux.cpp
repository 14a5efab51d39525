#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/open_path.h"
#include "platform/spawn.h"

namespace platform {
namespace {

// Names the desktop would start rather than show.
constexpr std::string_view kRunnableExtensions[] = {
    ".command",
    ".sh",
    ".bash",
    ".zsh",
    ".desktop",
    ".app",
    ".appimage",
    ".run",
    ".bin",
    ".jar",
    ".exe",
    ".bat",
    ".cmd",
    ".com",
    ".py",
    ".pl",
    ".rb",
    ".applescript",
    ".scpt",
    // A disabled mod is still a JAR that a Java handler would start.
    ".jar.disabled",
};

const char* opener() {
#ifdef KESTROVE_TESTING
  // Test builds can watch what would be opened instead of starting a desktop program.
  if (const char* replacement = std::getenv("KESTROVE_TEST_OPENER"); replacement && *replacement)
    return replacement;
#endif
  return "xdg-open";
}

}  // namespace

bool could_run(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return false;
    if (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  }
  const std::string name = path.filename().string();
  for (std::string_view extension : kRunnableExtensions)
    if (name.size() > extension.size() &&
        ::strcasecmp(name.c_str() + name.size() - extension.size(), extension.data()) == 0)
      return true;
  return false;
}

int open_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::absolute(path, error);
  if (error) return error.value();
  // An absolute path never reads as an option of the opener.
  if (could_run(target)) target = target.parent_path();

  auto started = spawn({.program = opener(), .arguments = {target.string()}});
  if (!started) return started.error().code;
  // Nobody waits for the opener; a reaper keeps it from lingering as a zombie.
  reap_in_background(started->pid);
  return 0;
}

}  // namespace platform
