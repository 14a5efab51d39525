#include "core/game/launch/game_stop.h"

#include <signal.h>

#include <cerrno>
#include <optional>

#include "core/jobs/job.h"
#include "core/jobs/tasks.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "platform/process_start.h"

namespace game::launch {

Result<void> stop_instance(state::AppState& state, std::string id) {
  std::uint32_t pid = 0;
  bool outlived = false;
  std::uint64_t start_time = 0;
  {
    auto table = state.running_games.lock();
    if (!table) return fail(std::string(state::kRunningLockBroken));
    auto found = (*table)->find(id);
    if (found == (*table)->end() || found->second.exited)
      return fail(std::string(kInstanceNotRunning));
    pid = found->second.pid;
    outlived = found->second.outlived;
    start_time = found->second.start_time;
  }
  // No child of this core: only a process that started when the game did
  // is the game, not a later one given its id.
  if (outlived && (pid == 0 || platform::process_start_time(static_cast<pid_t>(pid)) !=
                                   std::optional<std::uint64_t>(start_time)))
    return fail(base::os_error_text(ESRCH));
  {
    auto stops = state.stop_requested.lock();
    if (!stops) return fail(std::string(kStopNotRecorded));
    (*stops)->insert(id);
  }

  // The signal goes out while the entry is held: the exit watcher marks the
  // entry before it collects the game, so the group id signalled here still
  // belongs to this game and cannot have been reused.
  std::optional<std::string> failure;
  if (auto table = state.running_games.lock()) {
    auto found = (*table)->find(id);
    if (found == (*table)->end() || found->second.pid != pid || found->second.exited)
      failure = base::os_error_text(ESRCH);  // the game ended in between
    else if (::kill(-static_cast<pid_t>(pid), SIGTERM) != 0)
      failure = base::last_os_error();
  } else {
    failure = std::string(state::kRunningLockBroken);
  }
  if (!failure) return {};
  if (auto stops = state.stop_requested.lock()) (*stops)->erase(id);
  return fail(std::move(*failure));
}

Result<void> cancel_job(state::AppState& state, std::string id) {
  if (!jobs::cancel(state, id)) return fail(std::string(jobs::kTaskLockBroken));
  return {};
}

}  // namespace game::launch
