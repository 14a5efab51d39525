/*
 * Replaces one mod file with the version its update cache row names. instance_mod_update holds the
 * operation lock from start to end and makes its checks before it downloads: network, running
 * games, cached row, catalogue answer, dependencies, file name, checksum and the file on disk. The
 * verified download then goes to swap, which copies it into the mods folder under a temporary
 * name, moves the old file aside, puts the new one in place and deletes the old. When one of those
 * steps fails, swap tries to undo the earlier ones and reports where the old file is. Each step
 * passes through `injected`, which can make it fail by name.
 */
#include "core/content/updates/mod_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/file_hash.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/uuid.h"
#include "core/content/catalog/by_name_install.h"
#include "core/content/catalog/catalog_client.h"
#include "core/content/catalog/environment.h"
#include "core/content/catalog/inventory.h"
#include "core/content/updates/update_cache.h"
#include "core/content/updates/update_checker.h"
#include "core/game/install/install_pipeline.h"
#include "core/game/versions/content_roots.h"
#include "core/net/connectivity.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "platform/rename_no_replace.h"

namespace fs = std::filesystem;

namespace content::updates {
namespace {

std::mutex fault_mutex;
// Guarded by fault_mutex, which `injected` still holds while it calls this function. The function
// must therefore not call set_swap_fault, or it would deadlock.
std::function<std::optional<int>(std::string_view)> swap_fault;

// The error text of a swap step, empty on success.
std::string injected(std::string_view step) {
  std::lock_guard lock(fault_mutex);
  if (!swap_fault) return {};
  if (auto error = swap_fault(step))
    return std::error_code(*error, std::generic_category()).message();
  return {};
}

// Returns an empty string on success. An injected error returns before the rename, so the files
// stay where they were, as after a real failure. An existing `to` makes the rename fail instead of
// being overwritten.
std::string rename_step(std::string_view step, const fs::path& from, const fs::path& to) {
  if (std::string error = injected(step); !error.empty()) return error;
  if (auto error = platform::rename_no_replace(from, to)) return base::fs_error_text(error);
  return {};
}

std::string remove_step(std::string_view step, const fs::path& path) {
  if (std::string error = injected(step); !error.empty()) return error;
  if (::unlink(path.c_str()) != 0) return base::os_error_text(errno);
  return {};
}

// lstat looks at the entry itself, so a dangling symlink also counts as occupying the name.
bool exists_entry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool hexadecimal_sha1(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Needs an enabled cache row of the project, with the exact version if one is given, whose file is
// still listed with the same stamp. The cache supplies the project identity and the listing proves
// that the row is still current. A dependency without a project_id is never satisfied.
bool satisfied(const json::value& dependency, const Cache& cache,
               const std::vector<LocalMod>& listed) {
  auto project = json::text_member(dependency, "project_id");
  auto version = json::text_member(dependency, "version_id");
  for (const LocalMod& row : cache.rows) {
    if (!row.enabled || !project || row.project_id != *project) continue;
    if (version && row.version_id != *version) continue;
    for (const LocalMod& mod : listed)
      if (mod.file == row.file && mod.stamp == row.stamp) return true;
  }
  return false;
}

Result<void> swap(const fs::path& game_dir, const std::string& name, const std::string& target_name,
                  const std::string& recorded_sha1, const std::string& expected,
                  const fs::path& download, const std::string& uuid) {
  KS_TRY_ASSIGN(fs::path current, game::versions::plain_relative(game_dir, "mods/" + name));
  KS_TRY_ASSIGN(fs::path target, game::versions::plain_relative(game_dir, "mods/" + target_name));
  KS_TRY(game::versions::ensure_plain_tree(current));
  // Hashed again because the download took time, and the file may have been edited since the
  // caller's check.
  KS_TRY_ASSIGN(std::string again, base::file_hash(current));
  if (again != recorded_sha1) return fail(std::string(kChangedDuringSwap));
  // An update may keep the same file name; then the target is the current file itself, which is
  // moved aside before the new one arrives.
  if (target != current && exists_entry(target)) return fail(std::string(kTargetExists));

  // The temporary copy sits in the mods folder itself, so the later steps are renames within one
  // folder and do not copy data again.
  KS_TRY_ASSIGN(fs::path fresh, base::safe_relative(game_dir, "mods/.kestrove-new-" + uuid));
  std::error_code error;
  fs::copy_file(download, fresh, fs::copy_options::none, error);
  if (error) return fail(base::fs_error_text(error));
  // Verifies the copy and not just the download, so that a short or damaged copy is dropped while
  // the old mod is still in place.
  auto copied = base::file_hash(fresh);
  if (!copied || *copied != expected) {
    fs::remove(fresh, error);
    return fail(std::string(kCopyMismatch));
  }
  KS_TRY_ASSIGN(fs::path aside, base::safe_relative(game_dir, "mods/.kestrove-old-" + uuid));

  // Nothing has moved if this fails, so removing the copy is the whole cleanup.
  if (std::string moved = rename_step("old-aside", current, aside); !moved.empty()) {
    fs::remove(fresh, error);
    return fail(std::move(moved));
  }
  if (std::string placed = rename_step("new-in-place", fresh, target); !placed.empty()) {
    fs::remove(fresh, error);
    // The old mod exists only under its aside name here. If it cannot be renamed back, the message
    // carries that path so the player can restore it by hand.
    if (std::string back = rename_step("old-back", aside, current); !back.empty())
      return fail(base::fill(kRestoreFailed, {aside.string(), back, placed}));
    return fail(base::fill(kRestored, {placed}));
  }
  // The old file is deleted only once the new one has its final name, so a failure up to here
  // still leaves the old bytes to return to.
  if (std::string removed = remove_step("old-removed", aside); !removed.empty()) {
    // The old file could not go: put everything back as it was.
    if (std::string undone = remove_step("new-removed", target); !undone.empty())
      return fail(base::fill(kCleanupFailed, {aside.string(), removed}));
    // The new file must be gone before this rename: when both versions share a name, it would
    // otherwise occupy the place the old one returns to.
    if (std::string back = rename_step("old-back", aside, current); !back.empty())
      return fail(base::fill(kCleanupFailed, {aside.string(), removed}));
    return fail(base::fill(kOldInUse, {removed}));
  }
  return {};
}

}  // namespace

#ifdef KESTROVE_TESTING
void set_swap_fault(std::function<std::optional<int>(std::string_view step)> fault) {
  std::lock_guard lock(fault_mutex);
  swap_fault = std::move(fault);
}
#endif

boost::asio::awaitable<Result<void>> instance_mod_update(state::AppState& state, std::string id,
                                                         std::string name) {
  // The guard lives until the coroutine ends, across each await, so other work that takes this
  // lock cannot run between the checks and the swap.
  base::AsyncMutex::Guard files = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  {
    // The block releases the running games lock before the next co_await. An unreadable state
    // refuses the update instead of being taken as "not running".
    auto running = state.running_games.lock();
    if (!running) co_return fail(std::string(kRunningUnreadable));
    if ((*running)->contains(id)) co_return fail(std::string(kGameRunning));
  }
  KS_CO_TRY_ASSIGN(content::catalog::Environment environment,
                   content::catalog::environment(state, id));
  const Cache cache = read(state.data_dir(), id);
  // `row` points into `cache`, which has to stay alive and unchanged while it is used. The loop
  // variable hides the function `candidate` that is called further down, but only inside the loop.
  const LocalMod* row = nullptr;
  for (const LocalMod& candidate : cache.rows)
    if (candidate.file == name) {
      row = &candidate;
      break;
    }
  if (!row) co_return fail(std::string(kNotChecked));
  if (!row->update) co_return fail(std::string(kNoUpdate));
  const Update update = *row->update;
  const std::string recorded_sha1 = row->sha1;

  // The id is the catalogue's word; it only ever goes into the path encoded.
  std::string path = "/version/" + content::catalog::encode(update.version_id);
  KS_CO_TRY_ASSIGN(json::value version, co_await content::catalog::api(state, std::move(path)));
  // The cache may be older than the instance's present setup, so the fetched version must still
  // belong to the recorded project and fit the current game version and loaders.
  auto project = json::text_member(version, "project_id");
  if (!project || *project != update.project_id ||
      !candidate(version, environment.game_version, environment.loaders))
    co_return fail(std::string(kIncompatible));

  KS_CO_TRY_ASSIGN(std::vector<LocalMod> listed, content::catalog::inventory(state, id));
  if (const json::array* dependencies = json::array_member(version, "dependencies"))
    for (const json::value& dependency : *dependencies) {
      // Dependencies with no type, or with a type other than these two, do not affect the update.
      auto type = json::text_member(dependency, "dependency_type");
      if (!type) continue;
      if (*type == "required" && !satisfied(dependency, cache, listed))
        co_return fail(std::string(kNeedsDependencies));
      if (*type == "incompatible" && satisfied(dependency, cache, listed))
        co_return fail(std::string(kConflicts));
    }

  KS_CO_TRY_ASSIGN(json::value file, content::catalog::modrinth::primary_file(version));
  auto filename = json::text_member(file, "filename");
  if (!filename) co_return fail(std::string(kNoFileName));
  KS_CO_TRY_ASSIGN(std::string checked_name, content::catalog::modrinth::safe_filename(*filename));
  // Only a lowered copy is tested; the file keeps the catalogue's spelling of its name.
  if (!base::lower(checked_name).ends_with(".jar")) co_return fail(std::string(kNotJar));
  const json::value* hashes = json::member(file, "hashes");
  auto sha1 = hashes ? json::text_member(*hashes, "sha1") : std::nullopt;
  // A usable checksum is mandatory, since both the download and the copy in the mods folder are
  // verified against it.
  if (!sha1 || !hexadecimal_sha1(*sha1)) co_return fail(std::string(kNoChecksum));
  // Hashes are compared as the file hash writes them.
  const std::string expected = base::lower(*sha1);

  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  const fs::path game_dir = instance.game_dir;
  KS_CO_TRY_ASSIGN(fs::path current, base::safe_relative(game_dir, "mods/" + name));
  KS_CO_TRY_ASSIGN(std::string on_disk, base::file_hash(current));
  // The recorded update belongs to the bytes the checker hashed; a file edited since then is left
  // alone.
  if (on_disk != recorded_sha1) co_return fail(std::string(kChangedSinceCheck));
  // Keeps a disabled mod disabled: example.jar.disabled updated to example-2.jar becomes
  // example-2.jar.disabled.
  const std::string target_name =
      name.ends_with(".disabled") ? checked_name + ".disabled" : checked_name;
  KS_CO_TRY_ASSIGN(fs::path target, base::safe_relative(game_dir, "mods/" + target_name));
  // Refuses before any download is spent; swap repeats the test because the name may be taken in
  // the meantime.
  if (target != current && exists_entry(target)) co_return fail(std::string(kTargetExists));

  const std::string uuid = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(
      fs::path download,
      base::safe_relative(state.data_dir(), "downloads/mod-updates/" + uuid + "/" + checked_name));
  auto url = json::text_member(file, "url");
  if (!url) co_return fail(std::string(catalog::modrinth::kNoUrl));
  // This flag is not set anywhere, so the download cannot be cancelled.
  base::CancelFlag never = std::make_shared<std::atomic<bool>>(false);
  KS_CO_TRY(co_await net::download(client, std::string(*url), download, expected, never));

  KS_CO_TRY(swap(game_dir, name, target_name, recorded_sha1, expected, download, uuid));
  std::error_code ignored;
  // The mod is already replaced at this point, so a failed cleanup must not turn into an error.
  // The second call removes the uuid folder, which works only when it is empty.
  fs::remove(download, ignored);
  fs::remove(download.parent_path(), ignored);
  co_return Result<void>{};
}

}  // namespace content::updates
