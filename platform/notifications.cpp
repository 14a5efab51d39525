#include "platform/notifications.h"

#include <string>

#include "platform/spawn.h"

namespace platform {

void show_notification(std::string_view title, std::string_view body) {
  // notify-send talks to the desktop's notification service; the texts are
  // passed as separate arguments, never through a shell.
  auto started =
      spawn({.program = "notify-send",
             .arguments = {"--app-name=Kestrove", "--", std::string(title), std::string(body)}});
  if (started) (void)reap(started->pid);
}

}  // namespace platform
