/*
 * Permanently deletes one managed instance: reading checks come first, then locks on its worlds,
 * then the removals. delete_instance takes the operation lock without waiting and runs
 * delete_instance_core on the blocking pool; the core calls the helpers in turn and returns the
 * first error. The list entry goes after the files, so a delete that stops among them can be
 * repeated with the same id.
 */
#include "core/instances/instance_delete.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/assistant/failures/game_errors.h"
#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/game/launch/game_stop.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/path_display.h"
#include "core/game/versions/tree_removal.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "core/worlds/save_lock.h"

namespace fs = std::filesystem;

namespace instances {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in a folder, "." and ".." left out; the error is the system's text.
Result<std::vector<std::string>> list_names(const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(base::last_os_error());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(base::last_os_error());
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// lstat does not follow a symbolic link, so the answer is about the link itself. Any failure gives
// nullopt, not only a missing path.
std::optional<struct stat> own_metadata(const fs::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return std::nullopt;
  return metadata;
}

bool is_folder(const fs::path& path) {
  auto metadata = own_metadata(path);
  return metadata && S_ISDIR(metadata->st_mode);
}

// canonical fails for a path that does not exist. The recorded path is then compared as it stands,
// so an instance whose folder is gone still counts in the overlap check.
fs::path resolved_or_recorded(const std::string& game_dir) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(game_dir), error);
  return error ? fs::path(game_dir) : canonical;
}

Result<void> refuse_overlap(state::AppState& state, const std::string& id, const fs::path& target) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(state::kDatabaseLockBroken));
  for (const auto& other : (*db)->instances) {
    if (other.id == id) continue;
    const fs::path folder = resolved_or_recorded(other.game_dir);
    // Both directions matter. With the target at data/instances/A, another instance in
    // data/instances/A/sub would be deleted with it, and one at data has the target inside its own
    // folder.
    if (base::lies_within(folder, target) || base::lies_within(target, folder))
      return fail(std::string(kDeleteOverlap));
  }
  return {};
}

Result<void> check_tree(const fs::path& root) {
  // A missing root passes, so a repeated delete gets beyond a folder that an earlier attempt
  // already removed.
  if (!own_metadata(root)) return {};
  return game::versions::ensure_plain_tree(root, {.one_file_system = true});
}

// The lock of every world in the instance's saves, held until they go away.
Result<std::vector<worlds::SaveLock>> lock_worlds(state::AppState& state, const std::string& id,
                                                  const fs::path& target) {
  std::vector<worlds::SaveLock> locks;
  if (!is_folder(target)) return locks;
  KS_TRY_ASSIGN(fs::path saves, base::safe_relative(target, "saves"));
  if (!is_folder(saves)) return locks;
  KS_TRY_ASSIGN(std::vector<std::string> names, list_names(saves));
  for (const auto& name : names) {
    const fs::path world = saves / name;
    auto level = own_metadata(world / "level.dat");
    // Only a real folder holding a regular level.dat counts as a world; stray files and links in
    // saves are passed over without a lock.
    if (!is_folder(world) || !level || !S_ISREG(level->st_mode)) continue;
    // One world that cannot be locked fails the whole call, and the return destroys `locks` with
    // those already taken.
    KS_TRY_ASSIGN(worlds::SaveLock lock, worlds::editable(state, id, world));
    locks.push_back(std::move(lock));
  }
  return locks;
}

bool is_archive_record_of(std::string_view name, const std::string& id) {
  // The hyphen ends the id: for "a1", "a1-x.json" matches and "a10-x.json" does not.
  return name.size() >= 5 && name.starts_with(id + "-") && name.ends_with(".json");
}

Result<void> remove_archive_records(const fs::path& data_dir, const std::string& id) {
  KS_TRY_ASSIGN(fs::path archives, game::versions::plain_relative(data_dir, "archives"));
  if (!is_folder(archives)) return {};
  KS_TRY_ASSIGN(std::vector<std::string> names, list_names(archives));
  for (const auto& name : names) {
    if (!is_archive_record_of(name, id)) continue;
    const fs::path record = archives / name;
    KS_TRY(game::versions::ensure_plain_tree(record));
    auto metadata = own_metadata(record);
    if (!metadata) return fail(base::last_os_error());
    // A folder or other odd entry under a record's name stops the delete instead of being removed.
    // Records handled earlier in the loop are already gone by then.
    if (!S_ISREG(metadata->st_mode)) return fail(std::string(kDeleteArchiveRecordOdd));
    if (auto removed = game::versions::remove_file(archives, name); !removed)
      return fail(std::string(kDeleteArchiveRecordStuck) + removed.error());
  }
  return {};
}

}  // namespace

// Only the shape is checked, so any version digit passes. The hyphens close the groups of
// 8-4-4-4-12 digits: 8, then 8+1+4=13, 18 and 23. An id that passes holds no slash or dot, so it
// stays one name when joined to a path.
bool canonical_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<void> delete_instance_core(state::AppState& state, const std::string& id,
                                  const std::string& confirmation_path) {
  {
    // The block limits this lock to the check; it is let go before any file work.
    auto running = state.running_games.lock();
    if (!running) return fail(std::string(state::kRunningLockBroken));
    if ((*running)->contains(id)) return fail(std::string(kDeleteStopGameFirst));
  }
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  const std::string shown = game::versions::display(fs::path(instance.game_dir));
  // The caller sends back the path the player confirmed. It must equal the displayed form of the
  // recorded path, so a record changed in between is refused.
  if (shown != confirmation_path) return fail(std::string(kDeletePathChanged));
  if (!instance.managed) return fail(std::string(kDeleteNotManaged));
  if (!canonical_uuid(id)) return fail(std::string(kDeleteIdInvalid));

  const fs::path& data_dir = state.data_dir();
  std::error_code error;
  const fs::path canonical_data = fs::canonical(data_dir, error);
  if (error) return fail(base::fs_error_text(error));
  // Either spelling of the data folder is accepted. If /a/data links to /b/data, both
  // /a/data/instances/<id> and /b/data/instances/<id> pass.
  if (shown != game::versions::display(canonical_data / "instances" / id) &&
      shown != game::versions::display(data_dir / "instances" / id))
    return fail(std::string(kDeleteOutsideManagedFolder));

  // The folder to remove is built from the data folder and the id, never taken from the recorded
  // game_dir.
  KS_TRY_ASSIGN(fs::path target, game::versions::plain_relative(canonical_data, "instances/" + id));
  KS_TRY(refuse_overlap(state, id, target));
  KS_TRY_ASSIGN(fs::path runtime_folder, game::versions::plain_relative(data_dir, "runtime/" + id));
  KS_TRY(check_tree(target));
  KS_TRY(check_tree(runtime_folder));

  {
    // The world locks live to the end of this block, so they are held while both folders are
    // removed and let go before the list is saved.
    KS_TRY_ASSIGN(std::vector<worlds::SaveLock> world_locks, lock_worlds(state, id, target));

    // Nothing has been removed up to here; from here on a failure leaves
    // the rest for a repeated delete, which skips what is gone.
    KS_TRY(remove_archive_records(data_dir, id));
    for (const fs::path& folder : {target, runtime_folder}) {
      if (auto removed =
              game::versions::remove_tree(folder.parent_path(), folder.filename().native());
          !removed)
        return fail(std::string(kDeleteUnfinished) + removed.error());
    }
  }

  auto saved = state.update_db_blocking([&](state::Database& db) {
    std::erase_if(db.instances, [&](const state::Instance& listed) { return listed.id == id; });
  });
  if (!saved) return fail(std::string(kDeleteListNotSaved) + saved.error());

  // Reports are kept under their own tokens; each names the instance it is about.
  auto reports = state.failure_reports.lock();
  // The list has been saved by now, so this error is returned for an instance that is already
  // gone.
  if (!reports) return fail(std::string(kReportTableBroken));
  std::erase_if(**reports,
                [&](const auto& entry) { return entry.second && entry.second->instance_id == id; });
  return {};
}

boost::asio::awaitable<Result<void>> delete_instance(state::AppState& state, std::string id,
                                                     std::string confirmation_path) {
  // The guard stays in the coroutine's frame until co_return, which keeps the lock through the
  // blocking work.
  base::AsyncMutex::Guard operation = state.operation_lock().try_lock();
  if (!operation.owns_lock()) co_return fail(std::string(kDeleteBusy));
  // The closure owns its strings but refers to `state`, which must outlive the work.
  auto work = [&state, id = std::move(id), confirmation_path = std::move(confirmation_path)] {
    return delete_instance_core(state, id, confirmation_path);
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace instances
