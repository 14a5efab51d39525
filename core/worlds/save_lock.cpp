#include "core/worlds/save_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/state/app_state.h"
#include "core/state/paths.h"

namespace worlds {

Result<SaveLock> editable(AppState& state, std::string_view instance_id,
                          const std::filesystem::path& save_folder) {
  {
    auto running = state.running_games.lock();
    if (!running) return fail(std::string(kRunningTableUnreadable));
    if ((*running)->contains(std::string(instance_id))) return fail(std::string(kInstanceRunning));
  }

  KS_TRY_ASSIGN(std::filesystem::path file, model::safe_relative(save_folder, "session.lock"));
  SaveLock lock(platform::retry_on_eintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); }));
  if (!lock.valid()) return fail(last_os_error());

  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however the file grows
  if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) return fail(std::string(kSaveInUse));
    return fail(last_os_error());
  }
  return lock;
}

}  // namespace worlds
