/*
 * Installs a game version with its loader and records it as an instance. install_instance checks
 * the basics, registers a cancel flag and the steps, starts install_job in the background and
 * answers the job id at once. The job takes the operation lock and runs prepare_instance, which
 * goes from the manifest to the version document, the loader, a list of files, the parallel
 * download, Java and finally the record. Progress and the result travel as events under the job
 * id, and the cancel flag is shared between the state and the running job.
 */
#include "core/game/install_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>

#include "core/game/companion_mod.h"
#include "core/game/java_runtimes.h"
#include "core/game/json_members.h"
#include "core/game/loader_installers.h"
#include "core/game/offline_script.h"
#include "core/game/path_display.h"
#include "core/game/sentences.h"
#include "core/game/version_files.h"
#include "core/state/app.h"
#include "core/state/async_mutex.h"
#include "core/state/connectivity.h"
#include "core/state/downloads.h"
#include "core/state/file_read.h"
#include "core/state/http_transport.h"
#include "core/state/json.h"
#include "core/state/paths.h"
#include "core/state/runtime.h"
#include "core/state/service_addresses.h"
#include "core/state/strict_json.h"
#include "core/state/tasks.h"
#include "core/state/uuid.h"
#include "relay/clock.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace minecraft {
namespace {

// The loader name must match one of these exactly; there is no change of case before the
// comparison.
constexpr std::string_view kLoaders[] = {"vanilla", "fabric", "quilt", "forge", "neoforge"};
// With 30 files the batch reports after 12, 24 and 30: each full dozen and the end.
constexpr std::uint64_t kReportEvery = 12;

// The text at the end of a path of members, if every step is there.
std::optional<std::string_view> string_at(const json::value& value,
                                          std::initializer_list<std::string_view> keys) {
  // Goes one member deeper per key and stops at the first that is missing. The result is a view,
  // so the document has to outlive it.
  const json::value* current = &value;
  for (std::string_view key : keys)
    if (!(current = json::member(*current, key))) return std::nullopt;
  return json::as_text(*current);
}

std::optional<std::string> sha1_of(const json::value& value) {
  if (auto sha1 = json::text_member(value, "sha1")) return std::string(*sha1);
  return std::nullopt;
}

std::string official_url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// The file's JSON value, through the bounded reader.
asio::awaitable<Result<json::value>> read_json_file(fs::path path) {
  // The lambda holds its own copy of the path, so the work does not depend on the coroutine's
  // parameter. Reading and parsing both happen inside the blocking call.
  auto work = [path]() -> Result<json::value> {
    KS_TRY_ASSIGN(std::string text, model::read_whole_file(path));
    return json_strict::parse_tolerant(text);
  };
  co_return co_await runtime::blocking(std::move(work));
}

// A document that names no Java version, or one that is not an unsigned number, counts as needing
// Java 8.
std::uint64_t java_major(const json::value& document) {
  if (const json::value* java = json::member(document, "javaVersion"))
    if (auto major = json::uint_member(*java, "majorVersion")) return *major;
  return 8;
}

// The batch of files: up to `parallel` downloads at once, all on one strand
// so the count and the reports need no lock. The first failure stops the
// downloads still running (they end within their cancel poll, leaving no
// part file) and ends the batch with its message.
asio::awaitable<Result<void>> run_batch(const App& app, const http_transport::Client& client,
                                        const std::vector<FileSpec>& files, std::size_t parallel,
                                        std::string_view job_id, const CancelFlag& job_cancel) {
  // This is the strand that download_batch started the coroutine on. The workers are spawned on it
  // too, which is what lets them share the plain counters below.
  auto strand = co_await asio::this_coro::executor;
  // What the downloads look at: the job's cancel, or this batch giving up.
  CancelFlag stop = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t total = files.size();
  std::size_t next = 0;
  std::uint64_t done = 0;
  std::optional<std::string> first_error;
  // There are no more workers than files: 8 allowed and 3 files give 3. An empty list still gives
  // one worker, which finds nothing to do and ends without a report.
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallel, files.size()));
  // Set to the full number before the first spawn, so the wait below cannot take workers that have
  // not started yet for finished ones.
  std::size_t running = workers;

  // The worker refers to the locals of this function, and the coroutines refer to the lambda
  // itself. Both stay alive because the function does not return before running has reached 0.
  auto worker = [&]() -> asio::awaitable<void> {
    while (!stop->load() && next < files.size()) {
      // The index is claimed before the first co_await. Nothing else on the strand can run between
      // the test and the increment, so no two workers get the same file.
      const FileSpec& file = files[next++];
      auto fetched = co_await network::download(client, file.url, file.path, file.sha1, stop);
      if (!fetched) {
        // Once stop is set, other downloads may fail merely because they were stopped; keeping the
        // first error preserves the real cause.
        if (!first_error) first_error = std::move(fetched).error();
        stop->store(true);
        break;
      }
      ++done;
      if (done % kReportEvery == 0 || done == total)
        progress(app, job_id, kStepFiles, done, total, false, std::nullopt);
    }
    // Has to stay the last use of the shared locals: after it the waiting loop may end and the
    // function return.
    --running;
  };
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(strand, worker(), asio::detached);

  // Passes the job's cancel on to the downloads until every worker has ended.
  asio::steady_timer timer(strand);
  // The wait gives up the strand for about 40 ms at a time, which lets the workers go on and
  // bounds how late a cancel is noticed. A cancel does not leave the loop early; it only sets
  // stop, and the workers still have to end.
  while (running > 0) {
    if (job_cancel && job_cancel->load()) stop->store(true);
    timer.expires_after(std::chrono::milliseconds(40));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Workers that leave because of stop alone record no error, so a cancelled batch can end as a
  // success. The caller therefore looks at the cancel flag once more.
  if (first_error) co_return fail(std::move(*first_error));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> download_batch(const App& app, const http_transport::Client& client,
                                             const std::vector<FileSpec>& files,
                                             std::size_t parallel, std::string_view job_id,
                                             const CancelFlag& job_cancel) {
  // A new strand for each batch. The caller waits for the spawned coroutine to finish, so the
  // references passed into it stay valid throughout.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto batch = run_batch(app, client, files, parallel, job_id, job_cancel);
  co_return co_await asio::co_spawn(strand, std::move(batch), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<model::Instance>> prepare_instance(const App& app, AppState& state,
                                                          PrepareRequest request) {
  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));
  // Tested before the name and the loader, so being offline is the error reported even when the
  // request has other faults.
  if (!co_await network::is_online(client)) co_return fail(std::string(kOffline));
  KS_CO_TRY(model::validate_name(request.name));
  if (std::find(std::begin(kLoaders), std::end(kLoaders), request.loader) == std::end(kLoaders))
    co_return fail(std::string(kLoaderUnknown));

  tasks::begin(app, request.job_id, kStepFiles);
  const std::string manifest_url = official_url(services::kGameMetadataHost, kManifestPath);
  progress(app, request.job_id, kReportManifest, 0, 1, false, std::nullopt);
  KS_CO_TRY_ASSIGN(json::value manifest, co_await network::get_json(client, manifest_url));

  std::string version = request.version;
  // "latest" is replaced by the release id from the manifest at once; the paths and lookups that
  // follow need a concrete version.
  if (version == "latest") {
    auto latest = string_at(manifest, {"latest", "release"});
    if (!latest) co_return fail(std::string(kNoLatestRelease));
    version = std::string(*latest);
  }
  const json::array* versions = json::array_member(manifest, "versions");
  if (!versions) co_return fail(std::string(kCatalogueInvalid));
  const json::value* entry = nullptr;
  for (const json::value& element : *versions) {
    // An entry without a text id gives an empty optional, which does not equal the wanted version,
    // so it is passed over instead of ending the search.
    if (json::text_member(element, "id") == std::optional<std::string_view>(version)) {
      entry = &element;
      break;
    }
  }
  if (!entry) co_return fail(std::string(kVersionNotFound));

  const fs::path root = state.data_dir() / "cache";
  {
    std::error_code error;
    // A folder that is already there is no error for create_directories, so the cache is shared by
    // later installs.
    fs::create_directories(root, error);
    if (error) co_return fail(model::fs_error_text(error));
  }

  KS_CO_TRY_ASSIGN(fs::path version_path, version_file(root, version, "json"));
  auto version_url = json::text_member(*entry, "url");
  if (!version_url) co_return fail(std::string(kVersionUrlMissing));
  const std::optional<std::string> version_sha1 = sha1_of(*entry);
  // The document must be on disk before the read that follows, and the loader step then works from
  // the parsed value.
  KS_CO_TRY(co_await network::download(client, std::string(*version_url), version_path,
                                       version_sha1, request.cancel));
  KS_CO_TRY_ASSIGN(json::value game, co_await read_json_file(version_path));

  // The id answered here is the version that is launched, and it may differ from the plain game
  // version. Two documents are in use from now on: libraries come from the resolved run_id, while
  // the client jar, log configuration, asset index and Java version are read from game.
  KS_CO_TRY_ASSIGN(std::string run_id, co_await loaders::install_version(
                                           app, state, request.job_id, request.loader, version,
                                           request.loader_version, root, game, request.cancel));
  KS_CO_TRY_ASSIGN(ResolvedVersion resolved, resolve_version(root, run_id, 0));
  KS_CO_TRY_ASSIGN(LibrarySet library_set, libraries(root, resolved.document));
  std::vector<FileSpec> files = std::move(library_set.files);

  auto client_url = string_at(game, {"downloads", "client", "url"});
  if (!client_url) co_return fail(std::string(kClientUrlMissing));
  // The jar is filed under the plain game version, as in versions/1.20.1/1.20.1.jar, and not under
  // run_id.
  KS_CO_TRY_ASSIGN(fs::path client_jar,
                   model::safe_relative(root, "versions/" + version + "/" + version + ".jar"));
  {
    // The members can be dereferenced without a test because string_at has just walked the same
    // path to the url.
    const json::value& client_entry = *json::member(*json::member(game, "downloads"), "client");
    files.push_back(FileSpec{std::string(*client_url), client_jar, sha1_of(client_entry)});
  }

  // Log configuration is optional, and a document without it adds no file. Once a file object is
  // present, though, it must carry both an id and a url.
  if (const json::value* logging = json::member(game, "logging")) {
    const json::value* client_logging = json::member(*logging, "client");
    const json::value* file = client_logging ? json::member(*client_logging, "file") : nullptr;
    if (file && file->is_object()) {
      auto id = json::text_member(*file, "id");
      if (!id) co_return fail(std::string(kLogConfigWithoutId));
      auto url = json::text_member(*file, "url");
      if (!url) co_return fail(std::string(kLogConfigWithoutUrl));
      KS_CO_TRY_ASSIGN(fs::path target,
                       model::safe_relative(root, "assets/log_configs/" + std::string(*id)));
      files.push_back(FileSpec{std::string(*url), target, sha1_of(*file)});
    }
  }

  auto index_id = string_at(game, {"assetIndex", "id"});
  if (!index_id) co_return fail(std::string(kInstallAssetIndexMissing));
  // The index id comes from the downloaded document, so its path is built through safe_relative
  // and a refusal ends the install.
  KS_CO_TRY_ASSIGN(
      fs::path index_path,
      model::safe_relative(root, "assets/indexes/" + std::string(*index_id) + ".json"));
  auto index_url = string_at(game, {"assetIndex", "url"});
  if (!index_url) co_return fail(std::string(kAssetIndexUrlMissing));
  // The asset index id was found through the same member, so the pointer cannot be null here.
  const std::optional<std::string> index_sha1 = sha1_of(*json::member(game, "assetIndex"));
  KS_CO_TRY(co_await network::download(client, std::string(*index_url), index_path, index_sha1,
                                       request.cancel));
  KS_CO_TRY_ASSIGN(json::value index, co_await read_json_file(index_path));
  const json::object* objects = json::object_member(index, "objects");
  if (!objects) co_return fail(std::string(kAssetIndexInvalid));
  const fs::path objects_root = root / "assets" / "objects";
  // In ascending order of the objects' names: the first bad entry is the one reported.
  for (const auto* object : sorted_members(*objects)) {
    auto hash = json::text_member(object->value(), "hash");
    if (!hash) co_return fail(std::string(kInstallAssetHashMissing));
    // The hash becomes part of a URL and of a path. Forty lowercase hex digits leave no room for a
    // separator, and they make the two-character prefix below always available.
    if (hash->size() != 40 || hash->find_first_not_of("0123456789abcdef") != std::string_view::npos)
      co_return fail(std::string(kAssetHashInvalid));
    // A hash beginning with "ab12" is fetched from "/ab/ab12..." and stored as
    // assets/objects/ab/ab12..., and it serves as the expected sha1 as well.
    const std::string prefix(hash->substr(0, 2));
    const std::string text_hash(*hash);
    files.push_back(FileSpec{official_url(services::kGameAssetHost, "/" + prefix + "/" + text_hash),
                             objects_root / prefix / text_hash, text_hash});
  }

  {
    // Assets with the same content share a hash and therefore a path. Left in, two workers could
    // write one target at the same time, and the total would count the file twice. The first entry
    // for a path is kept, and the order of the rest does not change.
    std::unordered_set<std::string> seen;
    std::vector<FileSpec> unique;
    unique.reserve(files.size());
    for (FileSpec& file : files)
      if (seen.insert(file.path.string()).second) unique.push_back(std::move(file));
    files = std::move(unique);
  }

  std::size_t parallel = 1;
  {
    // The lock ends with this block, so it is not held across the co_await of the download, which
    // could otherwise block other users of the database for the whole batch.
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kDownloadSettingsUnreadable));
    // A hand-edited 0 would leave the batch without a worker.
    parallel = std::max<std::size_t>(1, (*db)->settings.download_threads);
  }
  KS_CO_TRY(co_await download_batch(app, client, files, parallel, request.job_id, request.cancel));
  // Needed because a batch stopped by the job's cancel may have answered success; without it the
  // install would go on with files missing.
  if (request.cancel && request.cancel->load()) co_return fail(std::string(kInstallCancelled));

  const std::uint64_t total = files.size();
  tasks::begin(app, request.job_id, kStepJava);
  progress(app, request.job_id, kReportJava, total, total, false, std::nullopt);
  const std::uint64_t major = java_major(game);
  // Java follows the files and is chosen from the game's own document: majorVersion 17 there asks
  // for 17.
  KS_CO_TRY(co_await java_runtime::ensure(state, major, true, request.cancel));

  if (request.register_instance) tasks::begin(app, request.job_id, kStepRecord);
  model::Instance instance;
  instance.id = model::new_uuid_v4();
  // The folder is named after a fresh UUID, so instances with equal names do not share one.
  const fs::path folder = state.data_dir() / "instances" / instance.id;
  {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) co_return fail(model::fs_error_text(error));
  }
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kDatabaseLockBroken));
    instance.memory_mb = (*db)->settings.memory_mb;
  }
  instance.name = request.name;
  // Holds the id that is launched, loader included, and not the version asked for; "latest" is
  // therefore not stored.
  instance.version = run_id;
  instance.loader = loaders::label(request.loader);
  instance.game_dir = launch_paths::display(folder);
  instance.managed = true;
  instance.created_at = vantlock_relay::now();
  // The companion is set up automatically for Fabric only, and only for an instance that is also
  // recorded.
  instance.auto_vantlock_game = request.loader == "fabric" && request.register_instance;
  // An unregistered instance ends here with its folder created, but without a record, a companion,
  // an event or a launch script.
  if (!request.register_instance) co_return instance;

  // Kept in memory only once state.json holds it.
  KS_CO_TRY(state.update_db([&](model::Database& db) { db.instances.push_back(instance); }));

  // Comes after the record because the companion step finds the instance by its id. A failure here
  // is only shown as progress and does not undo the install; an empty summary shows nothing.
  if (instance.auto_vantlock_game) {
    progress(app, request.job_id, kReportCompanion, total, total, false, std::nullopt);
    auto summary = co_await vantlock_game::ensure(state, instance.id, request.cancel);
    if (summary && !summary->empty())
      progress(app, request.job_id, *summary, total, total, false, std::nullopt);
    else if (!summary)
      progress(app, request.job_id, fill(kReportCompanionFailed, {summary.error()}), total, total,
               false, std::nullopt);
  }
  // Sent after the record has been stored, so whoever reloads the list on this event finds the new
  // instance in it.
  app.emit("instances-changed", nullptr);
  KS_CO_TRY(offline_script(state, instance));
  co_return instance;
}

// The install job: waits its turn for the operation lock and holds it to its end.
asio::awaitable<void> install_job(std::shared_ptr<App> app, AppState& state,
                                  PrepareRequest request) {
  // The guard lives until the coroutine ends, so the final events and the removal of the cancel
  // flag still happen under the lock.
  AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  // Copied first, since the request is moved away in the next step and the id is needed for the
  // closing reports.
  const std::string job_id = request.job_id;
  auto prepared = co_await prepare_instance(*app, state, std::move(request));
  if (!prepared) {
    progress(*app, job_id, kReportFailed, 0, 1, true, prepared.error());
  } else {
    // The record's own written form, read back: the pages see it as the file holds it.
    auto record = json_strict::parse(model::write_instance(*prepared));
    // If the written record cannot be read back, the event still goes out with a null instance.
    json::value installed = {{"job_id", job_id},
                             {"instance", record ? std::move(*record) : json::value()}};
    app->emit("instance-installed", installed);
    progress(*app, job_id, kReportReady, 1, 1, true, std::nullopt);
  }
  // Removed on success and failure alike, so finished jobs do not pile up in the map.
  if (auto flags = state.cancel_flags.lock()) (*flags)->erase(job_id);
}

asio::awaitable<Result<std::string>> install_instance(AppState& state, std::shared_ptr<App> app,
                                                      std::string name, std::string version,
                                                      std::string loader) {
  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));
  // Connection and name are checked here as well as in prepare_instance, so these errors reach the
  // caller directly instead of as a failed job. The job may wait a long time for the lock, which
  // is why the later check is not redundant.
  if (!co_await network::is_online(client)) co_return fail(std::string(kOffline));
  KS_CO_TRY(model::validate_name(name));
  std::string job_id = model::new_uuid_v4();
  // One flag with two holders: the map, where it can be found by job id, and the request the job
  // works from. Setting it through either is seen by both.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto flags = state.cancel_flags.lock();
    if (!flags) co_return fail(std::string(kTaskLockBroken));
    (**flags)[job_id] = cancel;
  }
  // The steps are registered before the job is spawned, so its first report cannot arrive ahead of
  // them.
  tasks::register_steps(
      state, job_id, {std::string(kStepFiles), std::string(kStepJava), std::string(kStepRecord)});

  auto executor = co_await asio::this_coro::executor;
  // The empty optional means that no loader version is asked for, and the final true has the
  // instance recorded.
  PrepareRequest request{
      std::move(name), std::move(version), std::move(loader), std::nullopt, job_id, cancel, true};
  auto job = install_job(std::move(app), state, std::move(request));
  // The job is detached and keeps only a reference to the state, so the state must outlive it; the
  // app is kept alive by the shared pointer moved in.
  asio::co_spawn(executor, std::move(job), asio::detached);
  co_return job_id;
}

}  // namespace minecraft
