/*
 * Carries a dropped pack from its token to a saved instance. drop_install_pack refuses what it can
 * up front, starts a job and hands it to run_install, which waits for the operation lock and then
 * runs install_pack. That copies the source into a working folder of its own, downloads the
 * archive if the source is a link, and branches on whether the archive has a manifest:
 * install_modpack with one, install_full_game without. Disk work goes through base::blocking with
 * lambdas that capture by reference, which holds because the awaiting coroutine keeps its locals
 * until they return. FolderRemoval guards undo the folders on the way out, so the order in which
 * they are made and released matters.
 */
#include "core/content/packs/pack_install.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/file_hash.h"
#include "core/base/java_major.h"
#include "core/base/owned_tasks.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/content/packs/pack_transfer.h"
#include "core/game/install/install_pipeline.h"
#include "core/game/install/loader_install.h"
#include "core/game/install/offline_script.h"
#include "core/game/java/java_runtimes.h"
#include "core/game/launch/command_line.h"
#include "core/game/launch/runtime_files.h"
#include "core/game/versions/version_files.h"
#include "core/jobs/job.h"
#include "core/net/connectivity.h"
#include "core/net/http_hops.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/external_import/external_scan.h"
#include "core/worlds/world_import_archive.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace content::packs {
namespace {

constexpr std::string_view kNotAPack = "这个文件不是整合包";
constexpr std::string_view kCopyInterrupted = "复制整合包中断";
constexpr std::string_view kExtractInterrupted = "整合包解压中断";
constexpr std::string_view kBadPackFolder = "整合包目录无效";
constexpr std::string_view kCoreJarNotOfficial =
    "整合包链接中的游戏核心 JAR 与官方版本不一致，已停止安装。";
constexpr std::string_view kAgentArguments =
    "整合包链接中的版本要求加载 Java 代理或替换启动类，已停止安装。";
constexpr std::string_view kOfficialVersionMissing =
    "官方版本列表中没有 {}，无法核对整合包核心 JAR。";

// The first two entries repeat the start of the modpack list, because the job has already shown
// them when this list takes over. The source check sits at index 3, where the full-game test looks
// it up by position.
std::vector<std::string> full_game_steps() {
  return {std::string(kStepReadManifest),
          std::string(kStepApplyOverrides),
          std::string(game::install::kStepJava),
          std::string(worlds::external_import::kStepCheckSource),
          std::string(worlds::external_import::kStepCopyImport),
          std::string(worlds::external_import::kStepRefresh)};
}

// Registered for every job at its start, before it is known whether the archive has a manifest.
// The record step is at index 5, and a test reads it there.
std::vector<std::string> modpack_steps() {
  return {std::string(kStepReadManifest),        std::string(game::install::kStepFiles),
          std::string(game::install::kStepJava), std::string(kStepPackFiles),
          std::string(kStepApplyOverrides),      std::string(game::install::kStepRecord)};
}

// A null flag counts as not cancelled, so callers may pass one through unchecked.
bool cancelled(const base::CancelFlag& cancel) {
  return cancel && cancel->load();
}

// Removes a folder with everything in it when the job leaves, unless kept.
struct FolderRemoval {
  fs::path path;
  bool keep = false;
  // Use this as a named local: a copy would remove the folder a second time, or too early. Inside
  // a coroutine it runs at co_return, after the result has been made.
  ~FolderRemoval() {
    if (keep || path.empty()) return;
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

// The first failure stops the rest (through the job's flag), and this
// waits for every running download to end, so none writes below the game
// folder afterwards.
asio::awaitable<Result<void>> fetch_pack_files(const jobs::Reporter& report,
                                               const net::Client& client, const fs::path& game_dir,
                                               const base::CancelFlag& cancel,
                                               const std::vector<PackFile>& files) {
  const std::uint64_t total = files.size();
  std::uint64_t completed = 0;
  std::uint64_t bytes = 0;
  for (const PackFile& file : files) bytes += file.file_size;  // the manifest bounds the sum
  // An empty list, or one whose sizes are all zero, adds no byte total.
  if (bytes > 0) report.add_bytes_total(bytes);
  // Runs once per file, by index. It refers to locals of this coroutine, which stay alive because
  // the wait below ends after the last download.
  jobs::ItemWork fetch = [&](std::size_t index,
                             const base::CancelFlag& stop) -> asio::awaitable<Result<void>> {
    // The bytes as they arrive, so that a large file shows its way.
    std::atomic<std::uint64_t> arrived = 0;
    // Counts the same bytes twice over: in the report for the user, and in arrived for the
    // settlement at the end of the file.
    net::OnBytes on_bytes = [&arrived, &report](std::uint64_t piece) {
      arrived += piece;
      report.add_bytes_done(piece);
    };
    // Starts as a failure, so success can come only from fetch_file itself.
    Result<void> done = fail("");
    // An exception becomes the file's ordinary failure, and so stops the other downloads in the
    // same way as a returned error.
    try {
      done = co_await fetch_file(client, game_dir, stop, files[index], on_bytes);
    } catch (const std::exception& error) {
      done = fail(error.what());
    }
    if (!done) co_return done;
    const std::uint64_t size = files[index].file_size;
    // Reports what the declared size still lacks. With a size of 70000 and 60000 arrived this
    // settles 10000; with 70000 or more arrived it settles 0, and the comparison keeps the
    // unsigned subtraction from wrapping.
    report.settle_bytes(size > arrived ? size - arrived : 0);
    // Counts files in the order they finish, not by their index, so the shown number rises
    // steadily.
    report.report(kReportPackFile, ++completed, total);
    co_return Result<void>{};
  };
  // Without a flag from the caller a private one is made, since the first failure needs something
  // to raise for the others.
  base::CancelFlag stop = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
  KS_CO_TRY(co_await jobs::for_each_parallel(files.size(), kParallelPackFiles, std::move(fetch),
                                             stop, net::kInterrupted));
  // Checked after the error above has been passed on. A failed file raises the same flag, so
  // asking first would replace that file's own message with the one for a cancel.
  if (cancelled(stop)) co_return fail(std::string(kPackCancelled));
  co_return Result<void>{};
}

namespace {

// Prepares the game and loader, adds the pack's files and overrides, and saves the instance last.
// Until the save succeeds, each early return takes the game folder with it.
asio::awaitable<Result<state::Instance>> install_modpack(const jobs::Reporter& report,
                                                         state::AppState& state,
                                                         const base::CancelFlag& cancel,
                                                         const fs::path& pack_file,
                                                         const Manifest& manifest) {
  game::install::PrepareRequest request;
  request.name = manifest.name;
  request.version = manifest.minecraft;
  request.loader = manifest.loader;
  request.loader_version = manifest.loader_version;
  request.cancel = cancel;
  // The record is written at the end of this function instead, so a pack that fails halfway is not
  // listed as an instance.
  request.register_instance = false;
  KS_CO_TRY_ASSIGN(state::Instance instance,
                   co_await game::install::prepare_instance(report, state, std::move(request)));
  const fs::path game_dir(instance.game_dir);
  FolderRemoval game_dir_removal{game_dir};

  report.begin(kStepPackFiles);
  KS_CO_TRY_ASSIGN(net::Client client, pack_client());
  // Runs before the overrides: fetch_file refuses a path that already exists, so an override
  // unpacked first to the same path would make its download fail.
  KS_CO_TRY(co_await fetch_pack_files(report, client, game_dir, cancel, manifest.files));

  report.begin(kStepApplyOverrides);
  auto overrides = [&]() -> Result<void> {
    // Turns whatever extract throws into a plain failure on the worker, so callers have one kind
    // of error to handle.
    try {
      return extract(pack_file, game_dir, ExtractMode::kPack, cancel);
    } catch (...) {
      return fail(std::string(kExtractInterrupted));
    }
  };
  KS_CO_TRY(co_await base::blocking(std::move(overrides)));
  // A cancel may arrive when extract has already succeeded. This is the last point at which it is
  // noticed before the instance is recorded.
  if (cancelled(cancel)) co_return fail(std::string(kPackCancelled));

  report.begin(game::install::kStepRecord);
  // Written before the save, so a failing script stops the install while nothing is recorded yet.
  // The price is the clean-up below when the save itself fails.
  KS_CO_TRY(game::install::offline_script(state, instance));
  Result<void> saved =
      co_await state.update_db([&](state::Database& db) { db.instances.push_back(instance); });
  if (!saved) {
    // An instance that was never saved keeps no launch script either.
    if (auto script = game::install::offline_script_path(state.data_dir(), instance.id)) {
      std::error_code ignored;
      fs::remove(*script, ignored);
    }
    co_return fail(std::move(saved).error());
  }
  // From here the saved record refers to the folder, so it must stay. Setting this earlier would
  // leave the folder behind after a failed save.
  game_dir_removal.keep = true;
  // Sent after the save, so a listener that reads the list again finds the new instance.
  report.app().emit(state::AppEvent::instances_changed, nullptr);
  co_return instance;
}

// The background task of one install: the lock raced against the cancel,
// the job and its final report.
asio::awaitable<void> run_install(jobs::Job job, Source record) {
  // The preset outcome is the one that stands when the wait for the lock ends in a cancel, which
  // yields no guard and skips install_pack.
  Result<state::Instance> outcome = fail(std::string(kPackCancelled));
  try {
    // The guard lives in the try block, so it goes out of scope before the final report is made
    // below.
    std::optional<base::AsyncMutex::Guard> held = co_await job.lock_operation();
    if (held) outcome = co_await install_pack(job.reporter(), std::move(record), job.cancel_flag());
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  if (outcome)
    job.finish(base::fill(kReportInstalled, {outcome->name}));
  else
    job.finish(fail(std::move(outcome).error()));
}

// Whether the merged version would have the game's JVM run code the checked
// core JAR does not account for. Its placeholders take the values a launch
// of the imported folder would give them, the ones the version names itself
// among them, so a value cannot smuggle in what its text may not say.
Result<bool> loads_agents(const state::AppState& state,
                          const worlds::external_import::Candidate& candidate,
                          const game::versions::ResolvedVersion& resolved) {
  game::launch::CommandLineInputs launch;
  launch.data_dir = state.data_dir();
  launch.content_root = candidate.root;
  launch.instance.version = candidate.version;
  launch.instance.game_dir = candidate.game_dir;
  launch.core_jar_id = resolved.jar_id;
  launch.assets_folder = launch.content_root / "assets";
  // This value comes from the version's own document. If its asset index id is
  // "-javaagent:config/agent.jar" and a JVM argument is "${assets_index_name}", the argument looks
  // harmless until the table is filled in.
  launch.asset_index_name = game::launch::asset_index_name(resolved.document);
  launch.natives_folder = launch.data_dir / "runtime" / "natives";
  launch.version_name = candidate.version;
  // A table that cannot be built is an error, not a "no agents" answer, so the check does not pass
  // by default.
  KS_TRY_ASSIGN(game::versions::Variables variables, game::launch::placeholder_table(launch));
  return game::launch::foreign_code_argument(resolved.document, variables).has_value();
}

// A linked archive brings its own game files from anywhere: its core JAR
// must be the official one of its base version, and its version may not
// load agents into the game's JVM.
asio::awaitable<Result<void>> check_linked_game(
    state::AppState& state, const worlds::external_import::Candidate& candidate) {
  auto resolve = [&] {
    return game::versions::resolve_version(fs::path(candidate.root), candidate.version);
  };
  KS_CO_TRY_ASSIGN(game::versions::ResolvedVersion resolved, co_await base::blocking(resolve));
  // Comes before the requests below, so a version refused for its arguments costs no network
  // traffic.
  KS_CO_TRY_ASSIGN(bool agents, loads_agents(state, candidate, resolved));
  if (agents) co_return fail(std::string(kAgentArguments));
  auto jar_hash = [&]() -> Result<std::string> {
    // The JAR belongs to the version that jar_id names, which need not be the chosen one. For
    // "fabric-X" inheriting from "X" it is versions/X/X.jar.
    KS_TRY_ASSIGN(fs::path jar,
                  game::versions::version_file(fs::path(candidate.root), resolved.jar_id, "jar"));
    return base::file_hash(jar);
  };
  KS_CO_TRY_ASSIGN(std::string local_sha1, co_await base::blocking(jar_hash));

  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  const std::string manifest_url =
      "https://" + std::string(net::kGameMetadataHost) + std::string(game::install::kManifestPath);
  KS_CO_TRY_ASSIGN(std::string manifest_text, co_await game::install::text(client, manifest_url));
  KS_CO_TRY_ASSIGN(json::value manifest, base::parse_tolerant(manifest_text));
  // Stays empty when no entry has this id, or when the entry has no address. An entry without an
  // id does not match, as an empty optional differs from a filled one. Among several matches the
  // last one wins.
  std::optional<std::string> version_url;
  if (const json::array* versions = json::array_member(manifest, "versions"))
    for (const json::value& entry : *versions)
      if (json::text_member(entry, "id") == std::optional<std::string_view>(resolved.jar_id))
        if (auto url = json::text_member(entry, "url")) version_url = std::string(*url);
  // Only the official metadata hosts vouch for a version file.
  std::optional<net::Origin> origin = version_url ? net::origin_of(*version_url) : std::nullopt;
  // A version that is not listed, an address that cannot be parsed, a scheme other than https and
  // a foreign host all end in the same message, before anything is requested from that address.
  if (!origin || origin->scheme != "https" ||
      (origin->host != net::kGameMetadataHost && origin->host != net::kGameLegacyMetadataHost))
    co_return fail(base::fill(kOfficialVersionMissing, {resolved.jar_id}));
  KS_CO_TRY_ASSIGN(std::string version_text, co_await game::install::text(client, *version_url));
  KS_CO_TRY_ASSIGN(json::value version, base::parse_tolerant(version_text));
  // A view into version, which must outlive the comparison below.
  std::optional<std::string_view> official_sha1;
  if (const json::value* downloads = json::member(version, "downloads"))
    if (const json::value* client_entry = json::member(*downloads, "client"))
      official_sha1 = json::text_member(*client_entry, "sha1");
  // Only the official digest is put into lower case; the local one is compared as file_hash wrote
  // it. A version file without a digest counts as a mismatch.
  if (!official_sha1 || base::lower(*official_sha1) != local_sha1)
    co_return fail(std::string(kCoreJarNotOfficial));
  co_return Result<void>{};
}

// Unpacks the archive, lets the external import find the game versions in it, picks one and
// imports it as a copy. The unpacked folder lies below working, which the caller removes after
// this returns.
asio::awaitable<Result<state::Instance>> install_full_game(
    const jobs::Reporter& report, state::AppState& state, const base::CancelFlag& cancel,
    const Source& record, const fs::path& pack_file, const fs::path& working) {
  // Replaces the modpack list registered at the start. The manifest has already been looked for,
  // so its step is begun on the new list and passed at once.
  report.register_steps(full_game_steps());
  report.begin(kStepReadManifest);
  report.begin(kStepApplyOverrides);
  // A folder of its own keeps the copied archive beside it out of the scan.
  const fs::path expanded = working / "expanded";
  std::error_code error;
  fs::create_directories(expanded, error);
  if (error) co_return fail(base::fs_error_text(error));
  auto unpack = [&]() -> Result<void> {
    try {
      return extract(pack_file, expanded, ExtractMode::kFull, cancel);
    } catch (...) {
      return fail(std::string(kExtractInterrupted));
    }
  };
  KS_CO_TRY(co_await base::blocking(std::move(unpack)));

  // Drops the last extension only: "My.Pack.zip" gives "My.Pack". For a link, record.name is the
  // name of the link file, not that of the downloaded archive.
  const std::string stem = fs::path(record.name).stem().string();
  const std::string name = nice_name(
      !stem.empty() && base::utf8::valid(stem) ? std::string_view(stem) : kDefaultPackName);
  auto scan = [&]() -> Result<json::value> {
    return worlds::external_import::scan_external_core(state, base::utf8::lossy(expanded.string()));
  };
  KS_CO_TRY_ASSIGN(json::value scanned, co_await base::blocking(std::move(scan)));
  // A scan result without items is passed on as JSON null, so candidates_from decides about both
  // shapes.
  const json::value* items = json::member(scanned, "items");
  std::optional<std::vector<worlds::external_import::Candidate>> candidates =
      worlds::external_import::candidates_from(items ? *items : json::value(nullptr));
  if (!candidates) co_return fail(std::string(kBadPackFolder));
  KS_CO_TRY_ASSIGN(worlds::external_import::Candidate chosen,
                   worlds::external_import::select_pack_candidate(std::move(*candidates)));
  // Applies to downloaded archives; a ZIP dropped from disk skips it. It stands before the Java
  // step and the import, so a refused version causes neither.
  if (record.kind == "address") KS_CO_TRY(co_await check_linked_game(state, chosen));

  report.begin(game::install::kStepJava);
  // Resolved here for both kinds of source, as check_linked_game keeps its own result to itself.
  auto resolve = [&] {
    return game::versions::resolve_version(fs::path(chosen.root), chosen.version);
  };
  KS_CO_TRY_ASSIGN(game::versions::ResolvedVersion resolved, co_await base::blocking(resolve));
  KS_CO_TRY(co_await game::java::ensure(state, base::required_java_major(resolved.document), true,
                                        cancel));
  // The name taken from the dropped file replaces the one the scan gave.
  chosen.name = name;
  auto import = [&]() -> Result<state::Instance> {
    return worlds::external_import::import_pack_folder(report, cancel, chosen);
  };
  co_return co_await base::blocking(std::move(import));
}

}  // namespace

asio::awaitable<Result<state::Instance>> install_pack(jobs::Reporter report, Source record,
                                                      base::CancelFlag cancel) {
  state::AppState& state = *report.app().state();
  // A fresh id per install keeps two jobs out of each other's files and lets the removal below
  // delete the whole folder.
  const fs::path working = state.data_dir() / "downloads" / "packs" / base::new_uuid_v4();
  std::error_code error;
  fs::create_directories(working, error);
  if (error) co_return fail(base::fs_error_text(error));
  FolderRemoval working_removal{working};

  report.begin(kStepReadManifest);
  // Later steps read this copy, so the dropped file may change or vanish meanwhile, and it is left
  // where it was.
  auto copy = [&]() -> Result<fs::path> {
    try {
      return snapshot(cancel, record, working);
    } catch (...) {
      return fail(std::string(kCopyInterrupted));
    }
  };
  KS_CO_TRY_ASSIGN(fs::path pack_file, co_await base::blocking(std::move(copy)));
  // For a link, the copy is just the link file. A second record points to that copy, and pack_file
  // then becomes the downloaded archive; record keeps its kind and name, which install_full_game
  // still needs.
  if (record.kind == "address") {
    Source link = record;
    link.path = pack_file.string();
    KS_CO_TRY_ASSIGN(pack_file, co_await fetch_address(std::move(link), working, cancel));
  }

  // Has three outcomes: an error for an archive or manifest that cannot be read, an empty optional
  // when there is no manifest, and the parsed manifest. Only the empty optional leads to the
  // full-game path, so a broken manifest is not taken for a game folder.
  auto read_manifest = [&]() -> Result<std::optional<Manifest>> {
    KS_TRY_ASSIGN(worlds::world_import::Archive archive, worlds::world_import::archive(pack_file));
    KS_TRY_ASSIGN(std::optional<json::value> manifest_json, pack_json(archive));
    if (!manifest_json) return std::optional<Manifest>();
    KS_TRY_ASSIGN(Manifest manifest, parse_manifest(*manifest_json));
    return std::optional<Manifest>(std::move(manifest));
  };
  KS_CO_TRY_ASSIGN(std::optional<Manifest> manifest,
                   co_await base::blocking(std::move(read_manifest)));
  if (!manifest)
    co_return co_await install_full_game(report, state, cancel, record, pack_file, working);
  co_return co_await install_modpack(report, state, cancel, pack_file, *manifest);
}

asio::awaitable<Result<std::string>> drop_install_pack(state::AppState& state,
                                                       std::shared_ptr<state::App> app,
                                                       std::string token) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  // Asked before the token is looked up, so an offline answer leaves the drop untouched for
  // another try.
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  KS_CO_TRY_ASSIGN(Source record, source(token));
  // Other kinds, such as a mod JAR, are refused here, before a job exists. Failures up to the
  // job's start go to the caller; later ones appear in the job's report.
  if (record.kind != "mrpack" && record.kind != "zip" && record.kind != "address")
    co_return fail(std::string(kNotAPack));
  // A job destroyed unreported ends as an interrupted install.
  KS_CO_TRY_ASSIGN(jobs::Job job,
                   jobs::Job::start(std::move(app), state, base::new_uuid_v4(),
                                    {kReportUnfinished, game::install::kInstallInterrupted}));
  job.register_steps(modpack_steps());
  // Copied now, because the job is moved away two lines below.
  const std::string task_id = job.id();
  auto executor = co_await asio::this_coro::executor;
  // The job and the record are moved into the task by value: this coroutine returns at once, and
  // references into it would dangle.
  base::spawn_owned(executor, run_install(std::move(job), std::move(record)));
  co_return task_id;
}

}  // namespace content::packs
