#include "core/game/install/install_pipeline.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>

#include "core/base/async_mutex.h"
#include "core/base/file_read.h"
#include "core/base/java_major.h"
#include "core/base/json.h"
#include "core/base/owned_tasks.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/task_operators.h"
#include "core/base/uuid.h"
#include "core/base/wall_clock.h"
#include "core/game/install/companion_ensure.h"
#include "core/game/install/loader_install.h"
#include "core/game/install/loader_installers.h"
#include "core/game/install/offline_script.h"
#include "core/game/java/java_runtimes.h"
#include "core/game/versions/json_members.h"
#include "core/game/versions/path_display.h"
#include "core/game/versions/version_files.h"
#include "core/jobs/job.h"
#include "core/net/connectivity.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer_share.h"
#include "core/state/app.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace game::install {
namespace {

constexpr std::string_view kLoaders[] = {"vanilla", "fabric", "quilt", "forge", "neoforge"};
constexpr std::uint64_t kReportEvery = 12;

// The text at the end of a path of members, if every step is there.
std::optional<std::string_view> string_at(const json::value& value,
                                          std::initializer_list<std::string_view> keys) {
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

Result<void> create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(base::fs_error_text(error));
  return {};
}

// The file's JSON value, through the bounded reader.
asio::awaitable<Result<json::value>> read_json_file(fs::path path) {
  auto work = [path]() -> Result<json::value> {
    KS_TRY_ASSIGN(std::string text, base::read_whole_file(path));
    return base::parse_tolerant(text);
  };
  co_return co_await base::blocking(std::move(work));
}

// The batch of files: up to `parallel` downloads at once, all on one strand
// so the count and the reports need no lock. The first failure stops the
// downloads still running (they end within their cancel poll, leaving no
// part file) and ends the batch with its message. The downloads share
// `parallel` connections (a segmented file's segments among them), and the
// verified files on a disk take their names only when the batch has ended,
// after one flush of all of them; those of a failed batch too, so that
// they are reused next time.
asio::awaitable<Result<void>> download_batch(const jobs::Reporter& report,
                                             const net::Client& client,
                                             const std::vector<game::versions::FileSpec>& files,
                                             std::size_t parallel,
                                             const base::CancelFlag& job_cancel) {
  const std::uint64_t total = files.size();
  std::uint64_t done = 0;
  // A claim beyond what a download may be is no more than that.
  auto claimed = [](const game::versions::FileSpec& file) {
    return std::min(file.size, net::kMaxFileBytes);
  };
  std::uint64_t bytes = 0;
  for (const game::versions::FileSpec& file : files) bytes += claimed(file);
  if (bytes > 0) report.add_bytes_total(bytes);
  auto share = std::make_shared<net::TransferShare>(parallel);
  jobs::ItemWork fetch = [&](std::size_t index,
                             const base::CancelFlag& stop) -> asio::awaitable<Result<void>> {
    const game::versions::FileSpec& file = files[index];
    // The bytes as they arrive; a file kept from the cache counts whole when it is found.
    std::atomic<std::uint64_t> arrived = 0;
    net::OnBytes on_bytes = [&arrived, &report](std::uint64_t piece) {
      arrived += piece;
      report.add_bytes_done(piece);
    };
    const std::uint64_t size = claimed(file);
    KS_CO_TRY(co_await net::download(client, file.url, file.path, file.sha1, stop,
                                     size > 0 ? on_bytes : net::OnBytes(), size, share));
    report.settle_bytes(size > arrived ? size - arrived : 0);
    ++done;
    if (done % kReportEvery == 0 || done == total) report.report(kStepFiles, done, total);
    co_return Result<void>{};
  };
  base::CancelFlag stop = job_cancel ? job_cancel : std::make_shared<std::atomic<bool>>(false);
  Result<void> fetched = co_await jobs::for_each_parallel(files.size(), parallel, std::move(fetch),
                                                          std::move(stop), kInstallInterrupted);
  auto place = [share] { return share->place(); };
  Result<void> placed = co_await base::blocking(std::move(place));
  if (!fetched) co_return fetched;
  co_return placed;
}

// The working values of one install, filled in by its steps in order.
struct Install {
  jobs::Reporter report;
  state::AppState& state;
  PrepareRequest& request;
  net::Client client;
  fs::path root;        // the shared content root
  std::string version;  // the game version, "latest" resolved
  json::value game;     // the game version's own document
  std::string run_id;   // the version the instance runs, its loader's if it has one
  std::vector<game::versions::FileSpec> files;
};

asio::awaitable<Result<void>> check_request(Install& job) {
  if (!co_await net::is_online(job.client)) co_return fail(std::string(net::kOffline));
  KS_CO_TRY(state::validate_name(job.request.name));
  if (std::find(std::begin(kLoaders), std::end(kLoaders), job.request.loader) == std::end(kLoaders))
    co_return fail(std::string(kLoaderUnknown));
  co_return Result<void>{};
}

// The manifest's entry of the requested version; "latest" is its latest release.
asio::awaitable<Result<json::value>> find_in_manifest(Install& job) {
  job.report.begin(kStepFiles);
  job.report.report(kReportManifest, 0, 1);
  const std::string manifest_url = official_url(net::kGameMetadataHost, kManifestPath);
  KS_CO_TRY_ASSIGN(json::value manifest, co_await net::get_json(job.client, manifest_url));

  job.version = job.request.version;
  if (job.version == "latest") {
    auto latest = string_at(manifest, {"latest", "release"});
    if (!latest) co_return fail(std::string(kNoLatestRelease));
    job.version = std::string(*latest);
  }
  const json::array* versions = json::array_member(manifest, "versions");
  if (!versions) co_return fail(std::string(kCatalogueInvalid));
  for (const json::value& element : *versions)
    if (json::text_member(element, "id") == std::optional<std::string_view>(job.version))
      co_return element;
  co_return fail(std::string(kVersionNotFound));
}

asio::awaitable<Result<void>> fetch_version_file(Install& job, const json::value& entry) {
  job.root = job.state.data_dir() / "cache";
  KS_CO_TRY(create_folder(job.root));
  KS_CO_TRY_ASSIGN(fs::path version_path,
                   game::versions::version_file(job.root, job.version, "json"));
  auto version_url = json::text_member(entry, "url");
  if (!version_url) co_return fail(std::string(kVersionUrlMissing));
  KS_CO_TRY(co_await net::download(job.client, std::string(*version_url), version_path,
                                   sha1_of(entry), job.request.cancel));
  KS_CO_TRY_ASSIGN(job.game, co_await read_json_file(version_path));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> install_loader(Install& job) {
  KS_CO_TRY_ASSIGN(
      job.run_id, co_await game::install::install_version(job.report, job.state, job.request.loader,
                                                          job.version, job.request.loader_version,
                                                          job.root, job.game, job.request.cancel));
  co_return Result<void>{};
}

// The merged version's libraries; only their files matter to the install.
Result<void> add_libraries(Install& job) {
  KS_TRY_ASSIGN(game::versions::ResolvedVersion resolved,
                game::versions::resolve_version(job.root, job.run_id, 0));
  KS_TRY_ASSIGN(game::versions::LibrarySet library_set,
                game::versions::libraries(job.root, resolved.document));
  job.files = std::move(library_set.files);
  return {};
}

Result<void> add_client_jar(Install& job) {
  auto client_url = string_at(job.game, {"downloads", "client", "url"});
  if (!client_url) return fail(std::string(kClientUrlMissing));
  KS_TRY_ASSIGN(fs::path client_jar, base::safe_relative(job.root, "versions/" + job.version + "/" +
                                                                       job.version + ".jar"));
  const json::value& client_entry = *json::member(*json::member(job.game, "downloads"), "client");
  job.files.push_back(
      game::versions::FileSpec{std::string(*client_url), client_jar, sha1_of(client_entry),
                               json::uint_member(client_entry, "size").value_or(0)});
  return {};
}

// A version without a logging configuration installs without one.
Result<void> add_logging_config(Install& job) {
  const json::value* logging = json::member(job.game, "logging");
  const json::value* client_logging = logging ? json::member(*logging, "client") : nullptr;
  const json::value* file = client_logging ? json::member(*client_logging, "file") : nullptr;
  if (!file || !file->is_object()) return {};
  auto id = json::text_member(*file, "id");
  if (!id) return fail(std::string(kLogConfigWithoutId));
  auto url = json::text_member(*file, "url");
  if (!url) return fail(std::string(kLogConfigWithoutUrl));
  KS_TRY_ASSIGN(fs::path target,
                base::safe_relative(job.root, "assets/log_configs/" + std::string(*id)));
  job.files.push_back(game::versions::FileSpec{std::string(*url), target, sha1_of(*file),
                                               json::uint_member(*file, "size").value_or(0)});
  return {};
}

// The asset index comes first, as the objects it names join the batch.
asio::awaitable<Result<void>> add_asset_objects(Install& job) {
  auto index_id = string_at(job.game, {"assetIndex", "id"});
  if (!index_id) co_return fail(std::string(kInstallAssetIndexMissing));
  KS_CO_TRY_ASSIGN(
      fs::path index_path,
      base::safe_relative(job.root, "assets/indexes/" + std::string(*index_id) + ".json"));
  auto index_url = string_at(job.game, {"assetIndex", "url"});
  if (!index_url) co_return fail(std::string(kAssetIndexUrlMissing));
  const std::optional<std::string> index_sha1 = sha1_of(*json::member(job.game, "assetIndex"));
  KS_CO_TRY(co_await net::download(job.client, std::string(*index_url), index_path, index_sha1,
                                   job.request.cancel));
  KS_CO_TRY_ASSIGN(json::value index, co_await read_json_file(index_path));
  const json::object* objects = json::object_member(index, "objects");
  if (!objects) co_return fail(std::string(kAssetIndexInvalid));
  const std::string objects_root = (job.root / "assets" / "objects").string();
  // In ascending order of the objects' names: the first bad entry is the one reported.
  for (const auto* object : game::versions::sorted_members(*objects)) {
    auto hash = json::text_member(object->value(), "hash");
    if (!hash) co_return fail(std::string(kInstallAssetHashMissing));
    if (hash->size() != 40 || hash->find_first_not_of("0123456789abcdef") != std::string_view::npos)
      co_return fail(std::string(kAssetHashInvalid));
    const std::string prefix(hash->substr(0, 2));
    const std::string text_hash(*hash);
    job.files.push_back(
        game::versions::FileSpec{official_url(net::kGameAssetHost, "/" + prefix + "/" + text_hash),
                                 objects_root + "/" + prefix + "/" + text_hash, text_hash,
                                 json::uint_member(object->value(), "size").value_or(0)});
  }
  co_return Result<void>{};
}

// Objects with equal content share one file: the first entry for a path stays.
void remove_duplicate_files(Install& job) {
  std::unordered_set<std::string> seen;
  std::vector<game::versions::FileSpec> unique;
  unique.reserve(job.files.size());
  for (game::versions::FileSpec& file : job.files)
    if (seen.insert(file.path).second) unique.push_back(std::move(file));
  job.files = std::move(unique);
}

asio::awaitable<Result<void>> download_files(Install& job) {
  std::size_t parallel = 1;
  {
    auto db = job.state.database.lock();
    if (!db) co_return fail(std::string(kDownloadSettingsUnreadable));
    // A hand-edited 0 would leave the batch without a worker.
    parallel = std::max<std::size_t>(1, (*db)->settings.download_threads);
  }
  KS_CO_TRY(
      co_await download_batch(job.report, job.client, job.files, parallel, job.request.cancel));
  if (job.request.cancel && job.request.cancel->load())
    co_return fail(std::string(kInstallCancelled));
  co_return Result<void>{};
}

// The batch, and beside it the look-up of a Java already at hand: its
// probes start a JVM or two, time the files hide. The look-up ends by its
// probes' limit; a download, when nothing suitable is at hand, waits for
// `prepare_java`, so a batch that failed never starts one.
// The batch's failure ends the install; the look-up's is the Java step's.
asio::awaitable<Result<Result<game::java::JavaAtHand>>> download_files_and_look_up_java(
    Install& job) {
  using namespace base::task_operators;
  auto [files, java] = co_await (
      download_files(job) && game::java::look_up(job.state, base::required_java_major(job.game)));
  KS_CO_TRY(files);
  co_return Result<Result<game::java::JavaAtHand>>(std::in_place, std::move(java));
}

asio::awaitable<Result<void>> prepare_java(Install& job, Result<game::java::JavaAtHand> looked) {
  const std::uint64_t total = job.files.size();
  job.report.begin(kStepJava);
  job.report.report(kReportJava, total, total);
  KS_CO_TRY_ASSIGN(game::java::JavaAtHand at_hand, std::move(looked));
  KS_CO_TRY(co_await game::java::ensure_from(
      std::move(at_hand), base::required_java_major(job.game), true, job.request.cancel));
  co_return Result<void>{};
}

Result<state::Instance> make_record(Install& job) {
  if (job.request.register_instance) job.report.begin(kStepRecord);
  state::Instance instance;
  instance.id = base::new_uuid_v4();
  const fs::path folder = job.state.data_dir() / "instances" / instance.id;
  KS_TRY(create_folder(folder));
  {
    auto db = job.state.database.lock();
    if (!db) return fail(std::string(state::kDatabaseLockBroken));
    instance.memory_mb = (*db)->settings.memory_mb;
  }
  instance.name = job.request.name;
  instance.version = job.run_id;
  instance.loader = game::install::label(job.request.loader);
  instance.game_dir = game::versions::display(folder);
  instance.managed = true;
  instance.created_at = base::seconds();
  instance.auto_vantlock_game = job.request.loader == "fabric" && job.request.register_instance;
  return instance;
}

// Kept in memory only once state.json holds it.
asio::awaitable<Result<void>> store_record(Install& job, const state::Instance& instance) {
  KS_CO_TRY(
      co_await job.state.update_db([&](state::Database& db) { db.instances.push_back(instance); }));
  co_return Result<void>{};
}

// The instance is complete without the companion mod: its failure is only reported.
asio::awaitable<void> add_companion_mod(Install& job, const state::Instance& instance) {
  if (!instance.auto_vantlock_game) co_return;
  const std::uint64_t total = job.files.size();
  job.report.report(kReportCompanion, total, total);
  auto summary = co_await game::install::ensure(job.state, instance.id, job.request.cancel);
  if (!summary)
    job.report.report(base::fill(kReportCompanionFailed, {summary.error()}), total, total);
  else if (!summary->empty())
    job.report.report(*summary, total, total);
}

}  // namespace

asio::awaitable<Result<state::Instance>> prepare_instance(jobs::Reporter report,
                                                          state::AppState& state,
                                                          PrepareRequest request) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  Install job{report, state, request, std::move(client)};
  KS_CO_TRY(co_await check_request(job));
  KS_CO_TRY_ASSIGN(json::value manifest_entry, co_await find_in_manifest(job));
  KS_CO_TRY(co_await fetch_version_file(job, manifest_entry));
  KS_CO_TRY(co_await install_loader(job));
  KS_CO_TRY(add_libraries(job));
  KS_CO_TRY(add_client_jar(job));
  KS_CO_TRY(add_logging_config(job));
  KS_CO_TRY(co_await add_asset_objects(job));
  remove_duplicate_files(job);
  Result<Result<game::java::JavaAtHand>> java = co_await download_files_and_look_up_java(job);
  KS_CO_TRY(java);
  KS_CO_TRY(co_await prepare_java(job, std::move(*java)));
  KS_CO_TRY_ASSIGN(state::Instance instance, make_record(job));
  if (!request.register_instance) co_return instance;
  KS_CO_TRY(co_await store_record(job, instance));
  co_await add_companion_mod(job, instance);
  report.app().emit(state::AppEvent::instances_changed, nullptr);
  KS_CO_TRY(offline_script(state, instance));
  co_return instance;
}

namespace {

// The install job: waits its turn for the operation lock and holds it to its end.
asio::awaitable<void> install_job(jobs::Job job, PrepareRequest request) {
  base::AsyncMutex::Guard operation = co_await job.state().operation_lock().lock();
  try {
    auto prepared = co_await prepare_instance(job.reporter(), job.state(), std::move(request));
    if (!prepared) {
      job.finish(fail(std::move(prepared).error()));
    } else {
      // The record's own written form, read back: the pages see it as the file holds it.
      auto record = base::parse(state::write_instance(*prepared));
      json::value installed = {{"job_id", job.id()},
                               {"instance", record ? std::move(*record) : json::value()}};
      job.app().emit(state::AppEvent::instance_installed, installed);
      job.finish(std::string(kReportReady));
    }
  } catch (...) {
    job.finish_interrupted();
  }
}

}  // namespace

asio::awaitable<Result<std::string>> install_instance(state::AppState& state,
                                                      std::shared_ptr<state::App> app,
                                                      std::string name, std::string version,
                                                      std::string loader) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  KS_CO_TRY(state::validate_name(name));
  KS_CO_TRY_ASSIGN(jobs::Job job, jobs::Job::start(std::move(app), state, base::new_uuid_v4(),
                                                   {kReportFailed, kInstallInterrupted, 0}));
  job.register_steps({std::string(kStepFiles), std::string(kStepJava), std::string(kStepRecord)});
  const std::string job_id = job.id();

  auto executor = co_await asio::this_coro::executor;
  PrepareRequest request{std::move(name), std::move(version), std::move(loader),
                         std::nullopt,    job.cancel_flag(),  true};
  auto task = install_job(std::move(job), std::move(request));
  base::spawn_owned(executor, std::move(task));
  co_return job_id;
}

}  // namespace game::install
