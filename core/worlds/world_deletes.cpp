/*
 * Deletes one save or one screenshot after a chain of checks, each of which ends the call before
 * anything is removed. The coroutines take the file-task lock and run the matching _now function
 * on a blocking thread; the _now functions do not take that lock themselves. Both build the path
 * through plain_relative and check the tree before removal.
 */
#include "core/worlds/world_deletes.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/runtime.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/tree_removal.h"
#include "core/state/app_state.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

// Refuses both kinds of separator, so the name cannot lead into another folder. The ending is
// compared in lower case: "A.PNG" passes, "a.png.txt" and "png" do not.
bool screenshot_name(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const std::string lowered = base::lower(name);
  for (std::string_view ending : std::array<std::string_view, 3>{".png", ".jpg", ".jpeg"})
    if (lowered.ends_with(ending)) return true;
  return false;
}

template <class Work>
boost::asio::awaitable<Result<std::string>> with_file_task_lock(state::AppState& state, Work work) {
  // The guard stays in the coroutine frame across the wait, so the lock is released after work has
  // ended, whether it succeeded or failed.
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  co_return co_await base::blocking(std::move(work));
}

}  // namespace

Result<std::string> delete_world_now(state::AppState& state, const std::string& id,
                                     const std::string& name) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  // Runs for its refusal alone: a name such as ".." stops here, before the save is looked up.
  KS_TRY(game::versions::plain_relative(instance.game_dir, "saves/" + name));
  KS_TRY_ASSIGN(fs::path save, world(state, id, name));
  KS_TRY(game::versions::ensure_plain_tree(save));
  // Kept in a local until return, so the save stays locked during the removal.
  KS_TRY_ASSIGN(SaveLock lock, editable(state, id, save));
  if (auto removed = game::versions::remove_tree(save.parent_path(), save.filename().native());
      !removed)
    return fail(std::string(kWorldNotFullyDeleted) + removed.error());
  return std::string(kWorldDeleted);
}

Result<std::string> delete_screenshot_now(state::AppState& state, const std::string& id,
                                          const std::string& name) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  {
    // An unreadable table refuses the deletion, because a running game could not be ruled out. The
    // inner scope releases the table before the disk is touched.
    auto running = state.running_games.lock();
    if (!running) return fail(std::string(kRunningTableUnreadable));
    if ((*running)->contains(id)) return fail(std::string(kScreenshotGameRunning));
  }
  if (!screenshot_name(name)) return fail(std::string(kBadScreenshotName));
  KS_TRY_ASSIGN(fs::path path,
                game::versions::plain_relative(instance.game_dir, "screenshots/" + name));
  struct stat metadata {};
  // lstat does not follow links, so a link is not taken for the file it points to. Folders such as
  // "folder.png" also end here.
  if (::lstat(path.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode))
    return fail(std::string(kScreenshotGone));
  KS_TRY(game::versions::ensure_plain_tree(path));
  if (auto removed = game::versions::remove_file(path.parent_path(), path.filename().native());
      !removed)
    return fail(std::string(kScreenshotNotDeleted) + removed.error());
  return std::string(kScreenshotDeleted);
}

boost::asio::awaitable<Result<std::string>> delete_world(state::AppState& state, std::string id,
                                                         std::string name) {
  // The work owns its strings but refers to state, which must outlive the coroutine.
  auto work = [&state, id = std::move(id), name = std::move(name)] {
    return delete_world_now(state, id, name);
  };
  co_return co_await with_file_task_lock(state, std::move(work));
}

boost::asio::awaitable<Result<std::string>> delete_screenshot(state::AppState& state,
                                                              std::string id, std::string name) {
  auto work = [&state, id = std::move(id), name = std::move(name)] {
    return delete_screenshot_now(state, id, name);
  };
  co_return co_await with_file_task_lock(state, std::move(work));
}

}  // namespace worlds
