#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/open_path.h"

extern char** environ;

namespace platform {
namespace {

// Names the desktop would start rather than show.
constexpr std::string_view kRunnableExtensions[] = {
    ".command", ".sh", ".bash", ".zsh", ".desktop", ".app", ".appimage", ".run", ".bin",
    ".jar", ".exe", ".bat", ".cmd", ".com", ".py", ".pl", ".rb", ".applescript", ".scpt",
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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
  const std::string name = lower(path.filename().string());
  for (std::string_view extension : kRunnableExtensions)
    if (name.size() > extension.size() && name.ends_with(extension)) return true;
  return false;
}

int open_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::absolute(path, error);
  if (error) return error.value();
  // An absolute path never reads as an option of the opener.
  if (could_run(target)) target = target.parent_path();

  std::string program = opener();
  std::string argument = target.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return started;
  // Nobody waits for the opener; a reaper keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace platform
