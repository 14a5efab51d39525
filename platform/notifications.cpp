#include "platform/notifications.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace platform {

void show_notification(std::string_view title, std::string_view body) {
  // notify-send talks to the desktop's notification service; the texts are
  // passed as separate arguments, never through a shell.
  std::string app_arg = "--app-name=Kestrove";
  std::string title_arg(title), body_arg(body);
  char* argv[] = {const_cast<char*>("notify-send"), app_arg.data(), const_cast<char*>("--"),
                  title_arg.data(), body_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "notify-send", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace platform
