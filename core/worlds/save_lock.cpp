/*
 * Decides whether a save may be changed by asking the table of running games first and then
 * locking session.lock, whose open descriptor is handed to the caller as the lock.
 */
#include "core/worlds/save_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/base/paths.h"
#include "core/state/app_state.h"
#include "platform/file_lock.h"

namespace worlds {

Result<SaveLock> editable(state::AppState& state, std::string_view instance_id,
                          const std::filesystem::path& save_folder) {
  {
    // The inner block lets go of the table before the file work starts.
    auto running = state.running_games.lock();
    if (!running) return fail(std::string(kRunningTableUnreadable));
    if ((*running)->contains(std::string(instance_id))) return fail(std::string(kInstanceRunning));
  }

  KS_TRY_ASSIGN(std::filesystem::path file, base::safe_relative(save_folder, "session.lock"));
  // O_NOFOLLOW makes open fail when session.lock is a symbolic link.
  SaveLock lock(platform::retry_on_eintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); }));
  if (!lock.valid()) return fail(base::last_os_error());

  if (std::error_code locked = platform::lock_whole_file(lock.get()); locked) {
    // This error means another holder has the lock; others are reported as system errors.
    if (locked == std::errc::resource_unavailable_try_again) return fail(std::string(kSaveInUse));
    return fail(base::os_error_text(locked.value()));
  }
  return lock;
}

}  // namespace worlds
