/*
 * Moves instance records between the database list and JSON files under `archives`. archive_core
 * writes the file first and drops the list entry second; restore_core finds the record through
 * archived and appends it to the list. The awaitable wrappers hand that work to base::blocking.
 * Restoring leaves the archive file in place, so archived has to hide records whose id is listed.
 */
#include "core/instances/archives.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/wall_clock.h"
#include "core/game/launch/game_stop.h"
#include "core/game/versions/small_file.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"

namespace fs = std::filesystem;

namespace instances {
namespace {

// unique_ptr skips its deleter for null, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies the ids out so the database lock is released before the slow directory reading starts.
std::unordered_set<std::string> listed_ids(state::AppState& state) {
  std::unordered_set<std::string> ids;
  if (auto db = state.database.lock())
    for (const auto& instance : (*db)->instances) ids.insert(instance.id);
  return ids;
}

}  // namespace

std::vector<state::Instance> archived(state::AppState& state) {
  const std::unordered_set<std::string> listed = listed_ids(state);
  const fs::path folder = state.data_dir() / "archives";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return {};

  std::vector<state::Instance> kept;
  std::unordered_map<std::string, std::size_t> position;
  std::size_t entries = 0;
  while (entries < kMaxArchiveEntries) {
    // A listing that fails part way ends here with what it gave.
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the file is read, so skipped files use up the limit too.
    ++entries;
    auto text = game::versions::read_small_file(folder / name, kMaxArchiveRecordBytes);
    if (!text) continue;
    auto record = state::read_instance(*text);
    if (!record || listed.contains(record->id)) continue;
    // Ids read as b, a, a take slots 0 and 1, and the third record replaces slot 1.
    auto [at, fresh] = position.try_emplace(record->id, kept.size());
    if (fresh)
      kept.push_back(std::move(*record));
    else
      kept[at->second] = std::move(*record);
  }
  // Stable, so records with equal names keep the order they were collected in.
  std::stable_sort(
      kept.begin(), kept.end(),
      [](const state::Instance& a, const state::Instance& b) { return a.name < b.name; });
  return kept;
}

Result<void> archive_core(state::AppState& state, std::string_view id) {
  // Held until return, so it covers both the file write and the list change.
  base::AsyncMutex::Guard operation = state.operation_lock().try_lock();
  if (!operation.owns_lock()) return fail(std::string(kArchiveBusy));
  {
    auto running = state.running_games.lock();
    if (!running) return fail(std::string(state::kRunningLockBroken));
    if ((*running)->contains(std::string(id))) return fail(std::string(kArchiveStopGameFirst));
  }
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));

  // The id names the file, so it goes through the same join as any outside name.
  const std::string name =
      "archives/" + instance.id + "-" + std::to_string(base::seconds()) + ".json";
  // With id "x" and a clock value of 1000 the name is archives/x-1000.json; an id such as "../up"
  // is refused here, before anything is written.
  KS_TRY_ASSIGN(fs::path file, base::safe_relative(state.data_dir(), name));
  KS_TRY(base::atomic_write(file, state::write_instance(instance)));

  // Runs only once the file is written, so a failed write leaves the instance listed.
  return state.update_db_blocking([&](state::Database& db) {
    std::erase_if(db.instances, [&](const state::Instance& listed) { return listed.id == id; });
  });
}

// The closure owns the id because archive_core only views it; state is held by reference and must
// outlive the work.
boost::asio::awaitable<Result<void>> archive_instance(state::AppState& state, std::string id) {
  auto work = [&state, id = std::move(id)] { return archive_core(state, id); };
  co_return co_await base::blocking(std::move(work));
}

boost::asio::awaitable<Result<void>> restore_instance(state::AppState& state, std::string id) {
  auto work = [&state, id = std::move(id)] { return restore_core(state, id); };
  co_return co_await base::blocking(std::move(work));
}

Result<void> restore_core(state::AppState& state, std::string_view id) {
  std::vector<state::Instance> records = archived(state);
  auto found = std::find_if(records.begin(), records.end(),
                            [&](const state::Instance& record) { return record.id == id; });
  if (found == records.end()) return fail(std::string(kArchivedRecordMissing));

  std::error_code error;
  // With the error code, a failing lookup answers false instead of throwing.
  if (!fs::is_directory(fs::path(found->game_dir), error))
    return fail(std::string(kArchivedFolderMissing));

  // Decided again under the lock: a restore that ran meanwhile listed it already.
  return state.try_update_db_blocking([&](state::Database& db) -> Result<void> {
    for (const auto& listed : db.instances)
      if (listed.id == id) return fail(std::string(kArchivedRecordMissing));
    db.instances.push_back(*found);
    return {};
  });
}

}  // namespace instances
