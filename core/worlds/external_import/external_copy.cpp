/*
 * Brings versions found in another launcher into the instance list, either as a full copy under
 * the data folder or as a record that points at the source. import_external_instances checks the
 * choice and starts a job; import_job waits for the operation lock and runs copy_candidates on a
 * blocking pool. For a copy, build_copy locks the saves, takes its file list from collect, fills a
 * staging folder and renames it to the target, and then register_instance adds the record.
 * Candidates are finished one at a time, so a failure keeps those already added.
 * import_pack_folder joins at copy_candidates, inside its caller's job.
 */
#include "core/worlds/external_import/external_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <set>

#include "core/base/async_mutex.h"
#include "core/base/file_read.h"
#include "core/base/json_fields.h"
#include "core/base/owned_tasks.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/uuid.h"
#include "core/base/wall_clock.h"
#include "core/game/install/offline_script.h"
#include "core/game/versions/path_display.h"
#include "core/game/versions/version_files.h"
#include "core/jobs/job.h"
#include "core/state/app.h"
#include "core/state/lock_sentences.h"
#include "core/worlds/file_copy.h"
#include "core/worlds/world_export_data.h"
#include "platform/file_lock.h"
#include "platform/rename_no_replace.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace worlds::external_import {
namespace {

constexpr std::string_view kDataInsideSource =
    "来源目录包含启动器数据目录，请选择更具体的实例文件夹。";
constexpr std::string_view kSourceInUse = "请先退出正在使用来源目录的游戏，再导入。";
constexpr std::string_view kSaveInUse = "来源存档仍在游戏中使用，请保存并退出游戏后再导入。";
constexpr std::string_view kChainLoop = "来源版本继承循环，未导入。";
constexpr std::string_view kVersionGone = "版本信息已不存在，请重新扫描。";
constexpr std::string_view kVersionTooLarge = "来源版本信息过大";
constexpr std::string_view kVersionDamaged = "来源版本信息损坏";
constexpr std::string_view kCoreJarGone = "来源核心 JAR 已不存在，请重新扫描。";
constexpr std::string_view kTooManyFiles = "来源文件数量超过 10 万个，已停止导入。";
constexpr std::string_view kSizeInvalid = "来源大小无效";
constexpr std::string_view kTooLarge = "单个实例复制最多支持 64 GB，请缩小来源后重试。";
constexpr std::string_view kAlreadyListed = "这个来源版本已在实例列表中。";
constexpr std::string_view kImported = "已导入 {} 个实例，来源文件保留。";
constexpr std::string_view kPartlyImported = "{} 已完成导入 {} 个实例；来源文件保留。";
constexpr std::string_view kCopying = "正在复制「{}」";
constexpr std::string_view kBadChoice = "一次请选择 1–10 个实例与有效导入方式。";
constexpr std::string_view kNotReady = "部分来源缺少核心文件，请先在原启动器补全。";
constexpr std::string_view kIsolated = "所选实例使用版本隔离，请选择复制方式以保留独立存档和模组。";
constexpr std::string_view kImportCancelled = "实例导入已取消";
constexpr std::string_view kCancelledDetail = "已取消，来源文件保留。";
constexpr std::string_view kJobInterrupted = "导入任务意外中断，来源文件保留。";
constexpr std::string_view kImportUnfinished = "其他启动器实例导入未完成";

constexpr std::size_t kMaxFiles = 100'000;
// 64 GiB: 64 × 1,073,741,824 bytes. A total of exactly this size still passes.
constexpr std::uint64_t kMaxCopyBytes = 68'719'476'736;
constexpr std::uintmax_t kMaxVersionJson = 16'777'216;
// Counts the chosen version itself, so collect reads at most nine version files in one chain.
constexpr unsigned kMaxChain = 9;
// Counts the entries of the saves folder that are looked at, whether or not they turn out to be
// worlds.
constexpr std::size_t kMaxSaveEntries = 256;

// Looked up in the game folder, not the launcher root, though the two can be the same. A folder
// the source lacks is skipped; one that is not in this list, nor taken by collect from the root,
// is not copied.
constexpr std::array<std::string_view, 21> kGameFolders = {"saves",
                                                           "mods",
                                                           "config",
                                                           "defaultconfigs",
                                                           "resourcepacks",
                                                           "shaderpacks",
                                                           "screenshots",
                                                           "kubejs",
                                                           "scripts",
                                                           "schematics",
                                                           "journeymap",
                                                           "xaero",
                                                           "XaeroWaypoints",
                                                           "XaeroWorldMap",
                                                           "replay_recordings",
                                                           "Distant_Horizons_server_data",
                                                           "patchouli_books",
                                                           "customnpcs",
                                                           "server-resource-packs",
                                                           ".fabric",
                                                           "local"};
constexpr std::array<std::string_view, 7> kGameFiles = {
    "options.txt", "optionsof.txt", "optionsshaders.txt", "servers.dat",
    "hotbar.nbt",  "icon.png",      "optionsLC.txt"};

// symlink_status does not follow a link, so a link to a folder counts as no folder. A path that
// cannot be examined gives false too, not an error.
bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// Unlike is_dir this follows links: a link to a regular file counts as a file. Errors read as
// false.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A missing folder adds nothing and is a success, so callers can name folders that are optional.
// Names are kept relative to base, which decides where the files land in the copy.
Result<void> append_folder(const fs::path& base, std::string_view child,
                           std::vector<worlds::SaveFile>& out, const base::CancelFlag& cancel) {
  KS_TRY_ASSIGN(fs::path folder, base::safe_relative(base, child));
  if (!is_dir(folder)) return {};
  return worlds::files(base, folder, out, cancel);
}

// Removes what a candidate left that is not registered.
struct Leftovers {
  // Empty while there is nothing to remove: before build_copy has created the folder itself, and
  // again after the rename.
  fs::path staging;
  ~Leftovers() {
    std::error_code ignored;
    if (!staging.empty()) fs::remove_all(staging, ignored);
  }
};

// Refuses a copy while a running instance plays from the source. Both folders are compared, since
// an instance imported by reference has the candidate's root as its game_dir, while an isolated
// version plays from a folder of its own.
Result<void> check_not_running(state::AppState& state, const Candidate& candidate) {
  // The ids are copied out first, so the lock on the running games is gone before the database is
  // locked and the two are not held together here.
  std::set<std::string> running;
  {
    auto games = state.running_games.lock();
    if (!games) return fail(std::string(state::kRunningUnreadable));
    for (const auto& [id, game] : **games) running.insert(id);
  }
  auto database = state.database.lock();
  if (!database) return fail(std::string(state::kInstancesUnreadable));
  for (const state::Instance& instance : (*database)->instances)
    if (running.contains(instance.id) &&
        (game::versions::same_path(instance.game_dir, candidate.game_dir) ||
         game::versions::same_path(instance.game_dir, candidate.root)))
      return fail(std::string(kSourceInUse));
  return {};
}

// The copy of one candidate into `target`, built in a staging folder.
Result<void> build_copy(const jobs::Reporter& report, state::AppState& state,
                        const Candidate& candidate, const fs::path& target, const std::string& id,
                        const base::CancelFlag& cancel) {
  KS_TRY(check_not_running(state, candidate));
  // Declared outside the loop so that the descriptors stay open while the files are listed and
  // copied, and are closed on every return.
  std::vector<platform::FileDescriptor> save_locks;
  KS_TRY_ASSIGN(fs::path saves, base::safe_relative(candidate.game_dir, "saves"));
  if (is_dir(saves)) {
    std::error_code error;
    std::size_t seen = 0;
    for (auto it = fs::directory_iterator(saves, error);
         !error && it != fs::directory_iterator() && seen < kMaxSaveEntries; it.increment(error)) {
      ++seen;
      // A world is a real folder with a level.dat; other entries are passed over but still count
      // towards the limit.
      if (!is_dir(it->path()) || !is_file(it->path() / "level.dat")) continue;
      KS_TRY_ASSIGN(std::optional<platform::FileDescriptor> held, readonly_world_lock(it->path()));
      // A world without a session.lock yields no descriptor and is copied without a lock.
      if (held) save_locks.push_back(std::move(*held));
    }
  }
  KS_TRY_ASSIGN(std::vector<worlds::SaveFile> files, collect(candidate, cancel));
  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file.path, error);
    if (error) return fail(base::fs_error_text(error));
    // Unsigned addition wraps, and a wrapped sum is smaller than what it started from: 10 plus
    // 2^64 - 4 gives 6. Without this test such a sum would slip under the size limit.
    if (total + size < total) return fail(std::string(kSizeInvalid));
    total += size;
  }
  if (total > kMaxCopyBytes) return fail(std::string(kTooLarge));

  const fs::path instances = target.parent_path();
  std::error_code error;
  fs::create_directories(instances, error);
  if (error) return fail(base::fs_error_text(error));
  Leftovers leftovers;
  // Placed beside the target, so the final rename stays within one parent folder and no
  // half-filled instance is seen under the real id.
  const fs::path staging = instances / (".import-" + id);
  // create_directory gives false without an error when the folder already exists. That is refused
  // as well, and leftovers is told the path only afterwards, so a folder that this call did not
  // make is not removed.
  if (!fs::create_directory(staging, error) || error)
    return fail(error ? base::fs_error_text(error) : std::string("staging folder exists"));
  leftovers.staging = staging;

  const std::string label = base::fill(kCopying, {candidate.name});
  std::vector<worlds::Item> items;
  items.reserve(files.size());
  std::set<fs::path> folders;
  for (const worlds::SaveFile& file : files) {
    KS_TRY(worlds::world_export_data::cancelled(cancel));
    KS_TRY_ASSIGN(fs::path destination, base::safe_relative(staging, file.relative));
    // insert tells whether the parent is new, so create_directories runs once per folder and not
    // once per file.
    if (folders.insert(destination.parent_path()).second) {
      fs::create_directories(destination.parent_path(), error);
      if (error) return fail(base::fs_error_text(error));
    }
    items.push_back({file.path, std::move(destination)});
  }
  // Set one second back so that the first progress call already passes the 120 ms test.
  auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  KS_TRY(worlds::copy_all(items, cancel, [&](std::size_t copied, std::size_t count) {
    const auto now = std::chrono::steady_clock::now();
    // Reports are thinned to about one in 120 ms, but the call with copied equal to count goes
    // through regardless, so the progress reaches its end.
    if (now - last_report > std::chrono::milliseconds(120) || copied == count) {
      report.report(label, copied, count);
      last_report = now;
    }
  }));
  // Resolves the version from the staging folder alone. This shows that the copied version files
  // are enough without the source, before anything is published.
  KS_TRY(game::versions::resolve_version(staging, candidate.version));
  // Published once complete, and never over a folder that appeared meanwhile.
  if (std::error_code renamed = platform::rename_no_replace(staging, target))
    return fail(base::fs_error_text(renamed));
  // The files now live at the target, so the destructor has nothing left to remove.
  leftovers.staging.clear();
  (void)state;
  return {};
}

// Adds the finished record to the database, with the memory size taken from the current settings.
// The lock for reading the settings ends with its block, before the update begins.
Result<void> register_instance(state::AppState& state, const Candidate& candidate,
                               state::Instance record, std::string_view mode) {
  {
    auto database = state.database.lock();
    if (!database) return fail(std::string(state::kSettingsUnreadable));
    record.memory_mb = (*database)->settings.memory_mb;
  }
  return state.try_update_db_blocking([&](state::Database& db) -> Result<void> {
    // Looked up inside the update, so the search and the insertion see the same list. Only a
    // reference can repeat a folder, as a copy gets a new one under a fresh id. The same folder
    // with another version is a different instance and is accepted.
    if (mode == "reference")
      for (const state::Instance& existing : db.instances)
        if (existing.version == record.version &&
            game::versions::same_path(existing.game_dir, record.game_dir))
          return fail(std::string(kAlreadyListed));
    db.instances.push_back(record);
    return {};
  });
}

// The lock waited for unless cancelled; the copy on the blocking pool.
asio::awaitable<void> import_job(jobs::Job job, std::vector<Candidate> candidates,
                                 std::string mode) {
  // The guard lives to the end of the coroutine, so the lock is held through the whole import and
  // its finish. It is empty when the job was cancelled while waiting.
  std::optional<base::AsyncMutex::Guard> held = co_await job.lock_operation();
  if (!held) {
    job.finish(fail(std::string(kCancelledDetail)), kImportCancelled);
    co_return;
  }
  state::AppState& state = job.state();
  const base::CancelFlag cancel = job.cancel_flag();
  // Captures by reference: the variables sit in the coroutine's frame, which is suspended at the
  // co_await below while the work runs.
  auto work = [&]() -> Result<Copied> {
    // An exception becomes an ordinary failure here, so the job still reaches finish and does not
    // end without an answer.
    try {
      return copy_candidates(job.reporter(), state, candidates, mode, cancel);
    } catch (...) {
      return fail(std::string(kJobInterrupted));
    }
  };
  Result<Copied> outcome = co_await base::blocking(std::move(work));
  if (outcome)
    job.finish(outcome->sentence);
  else
    job.finish(fail(std::move(outcome).error()));
}

}  // namespace

// Reads only the shape of the request. Which modes exist and how many keys are allowed is checked
// in import_external_instances.
Result<Request> request_from(const json::value& value) {
  static constexpr std::string_view kRecord = "struct Request";
  const base::Context context;
  Request request;
  if (const json::array* values = value.if_array()) {
    // The message depends on the side of the miss: one element gives "invalid length 1, expected
    // struct Request with 2 elements", three give "invalid length 3, expected fewer elements in
    // array".
    if (values->size() != 2)
      return fail("invalid length " + std::to_string(values->size()) + ", expected " +
                  (values->size() < 2 ? std::string(kRecord) + " with 2 elements"
                                      : std::string("fewer elements in array")));
    KS_TRY(base::read(context, (*values)[0], request.keys));
    KS_TRY(base::read(context, (*values)[1], request.mode));
    return request;
  }
  const json::object* object = value.if_object();
  if (!object) return fail(context.mismatch(value, kRecord));
  // Presence is tracked apart from the values, since an empty list or text that was given is not
  // the same as a missing member.
  bool keys = false, mode = false;
  for (const auto& member : *object) {
    if (member.key() == "keys") {
      KS_TRY(base::read(context, member.value(), request.keys));
      keys = true;
    } else if (member.key() == "mode") {
      KS_TRY(base::read(context, member.value(), request.mode));
      mode = true;
    }
  }
  if (!keys) return fail(context.missing(value, "keys", kRecord));
  if (!mode) return fail(context.missing(value, "mode", kRecord));
  return request;
}

Result<std::optional<platform::FileDescriptor>> readonly_world_lock(const fs::path& save_folder) {
  KS_TRY_ASSIGN(fs::path lock_file, base::safe_relative(save_folder, "session.lock"));
  struct stat info {};
  if (::stat(lock_file.c_str(), &info) != 0) return std::optional<platform::FileDescriptor>();
  // Read-only is enough for a shared lock and leaves the source unchanged. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile, and O_NOFOLLOW makes the open fail if
  // session.lock is a link.
  platform::FileDescriptor file(platform::retry_on_eintr(
      [&] { return ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!file.valid()) return fail(base::last_os_error());
  if (std::error_code error = platform::lock_whole_file_shared(file.get())) {
    // This code means that another process holds a conflicting lock, which is told to the user as
    // a save in use; other errors keep the system's own text.
    if (error == std::errc::resource_unavailable_try_again) return fail(std::string(kSaveInUse));
    return fail(error.message());
  }
  return std::optional<platform::FileDescriptor>(std::move(file));
}

// Gathers the list in layers: shared folders, the version chain, the core JAR, then the game
// folder. The layers may overlap, and the last step keeps the first entry for each name, so the
// order decides which file wins.
Result<std::vector<worlds::SaveFile>> collect(const Candidate& candidate,
                                              const base::CancelFlag& cancel) {
  const fs::path root(candidate.root);
  const fs::path game_dir(candidate.game_dir);
  std::vector<worlds::SaveFile> listed;
  KS_TRY(append_folder(root, "assets", listed, cancel));
  KS_TRY(append_folder(root, "libraries", listed, cancel));

  std::vector<std::string> chain;
  std::string id = candidate.version;
  // Walks from the chosen version to its ancestors. For a loader version fabric-1.20.1 that
  // inherits from 1.20.1, chain becomes those two ids, and the loop ends at 1.20.1, which names no
  // parent.
  while (chain.size() < kMaxChain) {
    // Tested before the file is read: a version that names itself as its parent is caught in the
    // second round.
    if (std::find(chain.begin(), chain.end(), id) != chain.end())
      return fail(std::string(kChainLoop));
    chain.push_back(id);
    KS_TRY_ASSIGN(fs::path json_file, game::versions::version_file(root, id, "json"));
    std::error_code error;
    const std::uintmax_t size = fs::file_size(json_file, error);
    if (error) return fail(std::string(kVersionGone));
    if (size > kMaxVersionJson) return fail(std::string(kVersionTooLarge));
    // The read has its own limit because the file can grow after its size was taken. A result
    // without text means the limit was passed.
    Result<std::optional<std::string>> text = base::read_file_up_to(json_file, kMaxVersionJson);
    if (!text) return fail(std::string(kVersionGone));
    if (!*text) return fail(std::string(kVersionTooLarge));
    Result<json::value> parsed = base::parse_tolerant(**text);
    if (!parsed) return fail(std::string(kVersionDamaged));
    const std::string prefix = "versions/" + id + "/" + id;
    listed.push_back({json_file, prefix + ".json"});
    // A version without its own JAR is fine at this point, as a loader version can use that of an
    // ancestor. The JAR that is really needed is required below.
    if (is_file(root / (prefix + ".jar")))
      listed.push_back({root / (prefix + ".jar"), prefix + ".jar"});
    const json::object* object = parsed->if_object();
    const json::value* parent = object ? object->if_contains("inheritsFrom") : nullptr;
    // No parent, a parent that is not text, or a document that is not an object ends the chain.
    if (!parent || !parent->is_string()) break;
    id = std::string(parent->get_string());
  }
  // Resolving tells which version's JAR is the core, and that id can differ from the chosen one.
  // The JAR is often in the list already; the duplicate is dropped at the end.
  KS_TRY_ASSIGN(game::versions::ResolvedVersion resolved,
                game::versions::resolve_version(root, candidate.version));
  KS_TRY_ASSIGN(fs::path jar, game::versions::version_file(root, resolved.jar_id, "jar"));
  if (!is_file(jar)) return fail(std::string(kCoreJarGone));
  listed.push_back({jar, "versions/" + resolved.jar_id + "/" + resolved.jar_id + ".jar"});
  for (const std::string& link : chain)
    KS_TRY(append_folder(root, "versions/" + link + "/libraries", listed, cancel));
  // Names are relative to game_dir here. For an isolated version, versions/iso/options.txt is
  // therefore listed as options.txt and lands at the top of the copy, which serves as both
  // launcher root and game folder.
  for (std::string_view folder : kGameFolders)
    KS_TRY(append_folder(game_dir, folder, listed, cancel));
  for (std::string_view file : kGameFiles) {
    KS_TRY_ASSIGN(fs::path path, base::safe_relative(game_dir, file));
    if (is_file(path)) listed.push_back({path, std::string(file)});
  }
  // The limit is applied after the duplicates are gone, so it counts the files that will really be
  // copied.
  std::set<std::string> names;
  std::vector<worlds::SaveFile> unique;
  for (auto& file : listed)
    if (names.insert(file.relative).second) unique.push_back(std::move(file));
  if (unique.size() > kMaxFiles) return fail(std::string(kTooManyFiles));
  return unique;
}

// Handles each candidate completely, from check to record, before the next. The caller supplies
// the job and its lock; this function takes neither.
Result<Copied> copy_candidates(const jobs::Reporter& report, state::AppState& state,
                               const std::vector<Candidate>& candidates, std::string_view mode,
                               const base::CancelFlag& cancel) {
  report.begin(kStepCheckSource);
  KS_TRY(worlds::world_export_data::cancelled(cancel));
  report.begin(kStepCopyImport);
  Copied copied;
  for (const Candidate& candidate : candidates) {
    KS_TRY(worlds::world_export_data::cancelled(cancel));
    // A version that no longer resolves is refused before a folder or record is made for it.
    KS_TRY(game::versions::resolve_version(fs::path(candidate.root), candidate.version));
    if (mode == "copy") {
      std::error_code error;
      const fs::path data = fs::canonical(state.data_dir(), error);
      if (error) return fail(base::fs_error_text(error));
      const fs::path source = fs::canonical(fs::path(candidate.game_dir), error);
      if (error) return fail(base::fs_error_text(error));
      // Finds a data folder that lies in the source, which would make the copy include its own
      // target. Data /g/launcher seen from source /g is "launcher" and is refused, as is "." for
      // equal folders; data /d seen from /g is "../d" and passes. Both paths are canonical first,
      // so links cannot hide the relation.
      const fs::path relative = data.lexically_relative(source);
      if (!relative.empty() && *relative.begin() != "..")
        return fail(std::string(kDataInsideSource));
    }
    const std::string id = base::new_uuid_v4();
    const fs::path target = state.data_dir() / "instances" / id;
    state::Instance record;
    record.id = id;
    record.name = candidate.name;
    record.version = candidate.version;
    record.loader = candidate.loader;
    record.managed = false;
    record.created_at = base::seconds();
    // Copying and registering share one result, so the cleanup and the message below serve a
    // failure of either.
    Result<void> added = [&]() -> Result<void> {
      if (mode == "copy") {
        KS_TRY(build_copy(report, state, candidate, target, id, cancel));
        record.game_dir = game::versions::display(target);
      } else {
        // The root stands in for the game folder, which fits only versions that are not isolated;
        // import_external_instances refuses the others for this mode.
        record.game_dir = candidate.root;
      }
      return register_instance(state, candidate, record, mode);
    }();
    if (!added) {
      std::error_code ignored;
      // When registering fails, the copy is already published and the staging cleanup no longer
      // covers it. For a reference nothing was created, so nothing is removed.
      if (mode == "copy") fs::remove_all(target, ignored);
      return fail(
          base::fill(kPartlyImported, {added.error(), std::to_string(copied.added.size())}));
    }
    copied.added.push_back(id);
    // Sent after each instance, so listeners hear of the finished ones even if a later candidate
    // fails.
    report.app().emit(state::AppEvent::instances_changed, nullptr);
  }
  report.begin(kStepRefresh);
  copied.sentence = base::fill(kImported, {std::to_string(copied.added.size())});
  return copied;
}

asio::awaitable<Result<std::string>> import_external_instances(state::AppState& state,
                                                               std::shared_ptr<state::App> app,
                                                               Request request) {
  // All refusals come before the job is started, so a bad choice returns its error directly and
  // leaves no job behind.
  if (request.keys.empty() || request.keys.size() > 10 ||
      (request.mode != "copy" && request.mode != "reference"))
    co_return fail(std::string(kBadChoice));
  KS_CO_TRY_ASSIGN(std::vector<Candidate> candidates, remembered(request.keys));
  for (const Candidate& candidate : candidates)
    if (!candidate.ready) co_return fail(std::string(kNotReady));
  if (request.mode == "reference")
    for (const Candidate& candidate : candidates)
      if (!candidate.reference_allowed) co_return fail(std::string(kIsolated));
  KS_CO_TRY_ASSIGN(jobs::Job job, jobs::Job::start(app, state, base::new_uuid_v4(),
                                                   {kImportUnfinished, kJobInterrupted}));
  job.register_steps(
      {std::string(kStepCheckSource), std::string(kStepCopyImport), std::string(kStepRefresh)});
  // Read now, because job is moved into the coroutine below.
  const std::string id = job.id();
  auto executor = co_await asio::this_coro::executor;
  // The import runs on by itself while the caller gets the id.
  base::spawn_owned(executor,
                    import_job(std::move(job), std::move(candidates), std::move(request.mode)));
  co_return id;
}

// Uses the copy mode, then reads the stored record back by its id, because the record built in
// copy_candidates is not returned. The launch script is written last, since it needs the
// registered instance.
Result<state::Instance> import_pack_folder(const jobs::Reporter& report,
                                           const base::CancelFlag& cancel,
                                           const Candidate& candidate) {
  state::AppState& state = *report.app().state();
  KS_TRY_ASSIGN(Copied copied, copy_candidates(report, state, {candidate}, "copy", cancel));
  if (copied.added.empty()) return fail(std::string(kInstancesUnavailable));
  KS_TRY_ASSIGN(state::Instance instance, state.instance(copied.added.front()));
  KS_TRY(game::install::offline_script(state, instance));
  return instance;
}

}  // namespace worlds::external_import
