/*
 * Carries out the single actions of an assistant plan. perform looks the action's kind up in a
 * table and awaits the matching handler, which reads its arguments from the action, works through
 * the launcher's own services and reports back as an Outcome: a failed flag and a text. Handlers
 * share the PlanRun, with its app, state, current instance, job id and cancel flag. Those that
 * change files mostly hold the operation lock while they work; where the called service takes that
 * lock itself, the handler must not hold it.
 */
#include "core/assistant/plans/plan_actions.h"

#include <array>
#include <fstream>

#include "core/accounts/theme_commands.h"
#include "core/accounts/themes/launcher_theme.h"
#include "core/assistant/automation/code_runs.h"
#include "core/assistant/automation/guards.h"
#include "core/assistant/plans/plan_validation.h"
#include "core/base/async_mutex.h"
#include "core/base/base64.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/content/advice/mod_diagnostics.h"
#include "core/content/catalog/by_name_install.h"
#include "core/game/install/install_pipeline.h"
#include "core/game/install/open_folder.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/instances/archives.h"
#include "core/instances/instance_update.h"
#include "core/jobs/tasks.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/jobs.h"
#include "core/services/backup/remote.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/external_import/external_scan.h"

namespace assistant::plans {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using state::Action;

// Used when a "memory" action names no amount; the instance's present setting is not consulted.
constexpr std::uint32_t kDefaultMemory = 2048;
// 256 * 1024 bytes, the 256 KB named in the refusal text of write_file.
constexpr std::size_t kMaxWriteBytes = 262144;
constexpr std::string_view kOriginalTooLarge = "原文件超过 16 MB，请手动备份后修改。";

// The launcher's own folders below the data directory, never a plan's to write.
constexpr std::string_view kMachineryFolders[] = {"software-updates", "runtimes",
                                                  "automation-runs",  "file-backups",
                                                  "backup-cache",     "restore-staging"};

// For services whose success value is already the sentence to show; done is for those that return
// nothing and need a fixed text.
Outcome from(const Result<std::string>& result) {
  if (!result) return {true, result.error()};
  return {false, *result};
}

Outcome done(const Result<void>& result, std::string_view text) {
  if (!result) return {true, result.error()};
  return {false, std::string(text)};
}

// Missing arguments become the latest version and the "vanilla" loader, while a missing name is
// passed on as empty text. The lock is a local of the coroutine and so is held until the whole
// installation has ended.
asio::awaitable<Outcome> install(PlanRun& run, const Action& action) {
  auto lock = co_await run.state.operation_lock().lock();
  game::install::PrepareRequest request{action.name.value_or(""),
                                        action.version.value_or("latest"),
                                        action.loader.value_or("vanilla"),
                                        std::nullopt,
                                        run.cancel,
                                        true};
  jobs::Reporter report(run.app, run.job_id);
  auto made =
      co_await game::install::prepare_instance(std::move(report), run.state, std::move(request));
  if (!made) co_return Outcome{true, made.error()};
  // Set only after success, so a failed installation leaves the run's earlier value in place.
  run.created_instance = made->id;
  co_return Outcome{false, "已安装 " + made->name};
}

asio::awaitable<Outcome> launch(PlanRun& run, const Action&) {
  // launch_core takes the file-task lock itself.
  std::shared_ptr<const state::App> app = run.app;
  auto launched =
      co_await game::launch::launch_core(run.state, std::move(app), run.current_instance);
  co_return done(launched, game::launch::kLaunchedLabel);
}

// Serves both "rename" and "memory". update_core takes name and memory together, so the value that
// is not being changed is read from the instance and passed back: renaming an instance with 4096
// MB passes 4096 again.
asio::awaitable<Outcome> update(PlanRun& run, const Action& action) {
  auto instance = run.state.instance(run.current_instance);
  if (!instance) co_return Outcome{true, instance.error()};
  const bool rename = action.kind == "rename";
  std::string name = rename ? action.name.value_or("") : instance->name;
  const std::uint32_t memory =
      rename ? instance->memory_mb : action.memory_mb.value_or(kDefaultMemory);
  auto updated = co_await instances::update_core(run.state, run.current_instance, std::move(name),
                                                 memory, std::nullopt);
  // done needs only success or error, so the updated instance is dropped from the result here.
  co_return done(updated ? Result<void>{} : Result<void>(std::unexpected(updated.error())),
                 rename ? "实例已重命名" : "实例内存已调整");
}

asio::awaitable<Outcome> archive(PlanRun& run, const Action&) {
  // archive_core only tries the file-task lock; this handler holds none.
  auto work = [&state = run.state, id = run.current_instance] {
    return instances::archive_core(state, id);
  };
  auto archived = co_await base::blocking(std::move(work));
  co_return done(archived, "已移出列表，游戏文件保留");
}

asio::awaitable<Outcome> open_folder(PlanRun& run, const Action&) {
  auto instance = run.state.instance(run.current_instance);
  if (!instance) co_return Outcome{true, instance.error()};
  co_return done(game::install::open_path(fs::path(instance->game_dir)), "已打开实例目录");
}

asio::awaitable<Outcome> diagnose(PlanRun& run, const Action&) {
  auto work = [&state = run.state, id = run.current_instance] {
    return content::advice::diagnostics(state, id);
  };
  auto found = co_await base::blocking(std::move(work));
  if (!found) co_return Outcome{true, found.error()};
  // The whole report is returned as compact JSON, not as a sentence.
  co_return Outcome{false, json::compact(*found)};
}

// Holds the lock for the whole installation. Without arguments the kind is "mods" and the query is
// empty; the project is passed on as the optional it is.
asio::awaitable<Outcome> install_content(PlanRun& run, const Action& action) {
  auto lock = co_await run.state.operation_lock().lock();
  // Named before the await (see base::blocking).
  std::string kind = action.content_kind.value_or("mods");
  std::string query = action.name.value_or("");
  auto installed = co_await content::catalog::modrinth::install_for_instance(
      run.state, run.current_instance, std::move(kind), std::move(query), action.project,
      run.cancel);
  co_return from(installed);
}

// Takes no lock and only returns what was found as JSON; ai_import runs the same scan again before
// it copies anything.
asio::awaitable<Outcome> scan(PlanRun& run, const Action& action) {
  auto work = [&state = run.state, root = action.path] {
    return worlds::external_import::scan_external_core(state, root);
  };
  auto scanned = co_await base::blocking(std::move(work));
  if (!scanned) co_return Outcome{true, scanned.error()};
  co_return Outcome{false, json::compact(*scanned)};
}

// Writes a file in the workspace after keeping a copy of what was there. Checks, backup and write
// run as one piece of work under the operation lock, so nothing else that holds this lock can
// change the files between a check and the write.
asio::awaitable<Outcome> write_file(PlanRun& run, const Action& action) {
  auto lock = co_await run.state.operation_lock().lock();
  const std::string path = action.path.value_or("");
  const std::string content = action.content.value_or("");
  auto work = [&run, path, content]() -> Outcome {
    // Tests the path as the plan wrote it; writable below tests the place it resolves to. Both
    // come before the first change on disk.
    if (automation::private_path(path)) return {true, std::string(kMachineryRefused)};
    if (content.size() > kMaxWriteBytes) return {true, "单次写入限制 256 KB。"};
    auto root = automation::workspace(run.state.data_dir());
    if (!root) return {true, root.error()};
    auto target = base::safe_relative(*root, path);
    if (!target) return {true, target.error()};
    auto allowed = writable(*root, path, content);
    if (!allowed) return {true, allowed.error()};
    std::error_code error;
    const fs::file_status status = fs::status(*target, error);
    // A target that does not exist yet has nothing to keep and goes straight to the write.
    if (!error && fs::exists(status)) {
      if (!fs::is_regular_file(status)) return {true, "目标不是文件。"};
      const auto size = fs::file_size(*target, error);
      if (error || size > kMaxReplacedBytes) return {true, std::string(kOriginalTooLarge)};
      // The read has its own limit because the file can grow after its size was taken; an empty
      // optional means that it went over.
      auto original = base::read_file_up_to(*target, kMaxReplacedBytes);
      if (!original) return {true, original.error()};
      if (!*original) return {true, std::string(kOriginalTooLarge)};
      // A new UUID names each backup folder, so an earlier copy is not overwritten. The original
      // and its manifest are both written before the target, and a failure in either returns with
      // the target still unchanged.
      const fs::path backup = *root / "file-backups" / base::new_uuid_v4();
      auto kept = base::atomic_write(backup / "original", **original);
      if (!kept) return {true, kept.error()};
      const json::value manifest = {{"target", base::utf8::lossy(target->string())},
                                    {"timestamp", now_seconds()}};
      auto described = base::atomic_write(backup / "manifest.json", json::pretty(manifest));
      if (!described) return {true, described.error()};
    }
    auto written = base::atomic_write(*target, content);
    if (!written) return {true, written.error()};
    return {false, "已写入 " + path + "；原文件如存在，已保存在应用数据目录/file-backups。"};
  };
  co_return co_await base::blocking(std::move(work));
}

// Without content the action selects a theme by name; with content it adds or replaces a custom
// theme and selects that one. The library is changed in memory first and reaches the disk in one
// save, so an invalid theme leaves the stored library as it was.
asio::awaitable<Outcome> theme(PlanRun& run, const Action& action) {
  auto lock = co_await run.state.operation_lock().lock();
  auto checked = accounts::validate_action(run.state, action);
  if (!checked) co_return Outcome{true, checked.error()};
  auto library = accounts::library(run.state.data_dir());
  if (!library) co_return Outcome{true, library.error()};
  if (!action.content) {
    library->selected = action.name.value_or("");
  } else {
    auto parsed = base::parse(*action.content);
    if (!parsed) co_return Outcome{true, "主题格式错误"};
    auto valid = accounts::themes::validate(*parsed);
    if (!valid) co_return Outcome{true, valid.error()};
    json::value theme = std::move(*valid);
    std::string id(json::text_member(theme, "id").value_or(""));
    // A custom theme may not take the id of a built-in one. On a clash it gets "ai-" and the 32
    // hex digits of a UUID without its hyphens, and the theme object is changed too, so that it
    // agrees with the selected id.
    for (const json::value& builtin : accounts::themes::builtins())
      if (json::text_member(builtin, "id") == id) {
        std::string digits = base::new_uuid_v4();
        std::erase(digits, '-');
        id = "ai-" + digits;
        theme.as_object()["id"] = id;
        break;
      }
    // The theme with the same id goes first, so replacing one in a full library frees its own
    // place and the loop below pushes out no other.
    std::erase_if(library->themes,
                  [&](const json::value& kept) { return json::text_member(kept, "id") == id; });
    // Removes from the front, where the longest-kept themes are, until there is room for one more.
    while (library->themes.size() >= accounts::themes::kMaxCustomThemes)
      library->themes.erase(library->themes.begin());
    library->themes.push_back(std::move(theme));
    library->selected = id;
  }
  auto saved = accounts::save(run.state.data_dir(), *library);
  if (!saved) co_return Outcome{true, saved.error()};
  // Sent only after the save has succeeded, so listeners are not told of a theme that was not
  // stored.
  run.app->emit(state::AppEvent::launcher_theme_changed, accounts::library_json(*library));
  co_return Outcome{false, "主题已保存并应用"};
}

// Takes no operation lock, unlike run_code below, and passes on the paths that the code asks to
// read.
asio::awaitable<Outcome> readonly_code(PlanRun& run, const Action& action) {
  std::string runtime = action.runtime.value_or("");
  std::string code = action.code.value_or("");
  auto ran = co_await automation::run_readonly_code(run.state, std::move(runtime), std::move(code),
                                                    action.read_paths, run.cancel);
  co_return Outcome{ran.failed, std::move(ran.text)};
}

asio::awaitable<Outcome> run_code(PlanRun& run, const Action& action) {
  auto lock = co_await run.state.operation_lock().lock();
  std::string runtime = action.runtime.value_or("");
  std::string code = action.code.value_or("");
  // Elevation has to be asked for; an action that does not mention it runs without.
  const bool elevated = action.elevated.value_or(false);
  auto ran = co_await automation::run_code_elevated(run.state, std::move(runtime), std::move(code),
                                                    elevated, run.cancel);
  co_return Outcome{ran.failed, std::move(ran.text)};
}

// Registers the device on every run (creating its identity on first use),
// then backs the world up under the run's job.
asio::awaitable<Result<std::string>> ai_backup(PlanRun& run, const Action& action) {
  namespace backup = services::backup;
  auto load = [] { return backup::Identity::load(true); };
  // Each of these steps passes its error on as the result, so the upload is reached only with an
  // identity, an open remote and a completed registration.
  KS_CO_TRY_ASSIGN(backup::Identity identity, co_await base::blocking(std::move(load)));
  KS_CO_TRY_ASSIGN(backup::Remote remote, backup::Remote::open(backup::settings_url()));
  KS_CO_TRY(co_await backup::register_device(remote, identity, std::nullopt));
  std::string world = action.path.value_or("");
  co_return co_await backup::upload_bound(run.app, run.state, identity, run.current_instance,
                                          std::move(world), run.job_id, run.cancel);
}

asio::awaitable<Outcome> backup_world(PlanRun& run, const Action& action) {
  // upload_bound takes no lock: this handler holds the file-task lock.
  auto lock = co_await run.state.operation_lock().lock();
  co_return from(co_await ai_backup(run, action));
}

// Only sends the event that asks for the page. The success text does not depend on the page having
// opened.
asio::awaitable<Outcome> open_cloud(PlanRun& run, const Action&) {
  run.app->emit(state::AppEvent::launcher_open, {{"page", "cloud"}});
  co_return Outcome{false, "已打开云存档页面"};
}

asio::awaitable<Outcome> open_multiplayer(PlanRun& run, const Action&) {
  run.app->emit(state::AppEvent::launcher_open,
                {{"instance", run.current_instance}, {"page", "multiplayer"}});
  co_return Outcome{false, "已打开联机设置向导，请按步骤完成配置"};
}

using Handler = asio::awaitable<Outcome> (*)(PlanRun&, const Action&);
// Ties an action kind to its handler. Plain function pointers allow the table to be a compile-time
// constant.
struct Entry {
  std::string_view kind;
  Handler handler;
};
// The kinds a plan can use. A new one needs a handler of this signature and a row here; "rename"
// and "memory" share update, which reads the kind again to tell them apart.
constexpr Entry kHandlers[] = {
    {"install", install},
    {"launch", launch},
    {"rename", update},
    {"memory", update},
    {"archive", archive},
    {"open_folder", open_folder},
    {"diagnose_mods", diagnose},
    {"install_content", install_content},
    {"scan_external", scan},
    {"import_external", ai_import},
    {"write_file", write_file},
    {"theme", theme},
    {"readonly_code", readonly_code},
    {"run_code", run_code},
    {"backup_world", backup_world},
    {"open_cloud", open_cloud},
    {"open_multiplayer", open_multiplayer},
};

// True for the folder itself and for what lies below it. The slash test keeps "runtimes-old" from
// counting as "runtimes", and the size test comes first so that the index is in range.
bool within(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

// Decides whether a plan may write this content to this path. The launcher's state files and
// machinery folders are refused whatever the content is; for instance options the content decides.
Result<void> writable(const fs::path& data_dir, std::string_view path, std::string_view content) {
  // Compared by the path the write lands on, relative to the data directory.
  auto target = base::safe_relative(data_dir, path);
  if (!target) return fail(target.error());
  // generic_string gives forward slashes on every platform, which the comparisons below rely on.
  const std::string relative = target->lexically_relative(data_dir).generic_string();
  const std::string name = fs::path(relative).filename().string();
  // The state file, its temporary forms and the copies kept before a migration.
  const bool top_level = relative.find('/') == std::string::npos;
  // Refuses "state.json.tmp" and "state-before-0.3.json" directly in the data directory;
  // "notes/state.json" has a slash and passes this test.
  if (top_level &&
      (name.starts_with("state.json") || (name.starts_with("state-") && name.ends_with(".json"))))
    return fail(std::string(kMachineryRefused));
  for (std::string_view folder : kMachineryFolders)
    if (within(relative, folder)) return fail(std::string(kMachineryRefused));
  if (within(relative, "instance-options")) {
    // Only the garbage collector of an instance's options may change.
    auto wanted = game::launch::read_options(content);
    if (!wanted) return fail(std::string(kMachineryRefused));
    // Keeps its default values when no stored options can be read, so a new file may differ from
    // the defaults in the garbage collector alone.
    game::launch::Options stored;
    auto old = base::read_file_up_to(*target, game::launch::kMaxOptionsBytes);
    if (old && *old) {
      auto read = game::launch::read_options(**old);
      if (!read) return fail(std::string(kMachineryRefused));
      stored = std::move(*read);
    }
    // With the stored collector put into the copy, any difference that remains lies in another
    // option. A change of collector alone compares equal and is allowed, while one that also
    // alters a second option is refused.
    game::launch::Options compared = *wanted;
    compared.garbage_collector = stored.garbage_collector;
    if (!(compared == stored)) return fail(std::string(kMachineryRefused));
  }
  return {};
}

// Imports exactly one instance found at the action's path. It scans again instead of relying on an
// earlier scan, narrows the result down by version, and copies only a candidate whose core files
// are complete. All refusals come before the lock is taken and before anything is copied.
asio::awaitable<Outcome> ai_import(PlanRun& run, const Action& action) {
  namespace ext = worlds::external_import;
  auto work = [&state = run.state, root = action.path] {
    return ext::scan_external_core(state, root);
  };
  auto scanned = co_await base::blocking(std::move(work));
  if (!scanned) co_return Outcome{true, scanned.error()};
  const json::value* items = json::member(*scanned, "items");
  // Both a scan result without "items" and items that cannot be read as candidates end up as an
  // empty optional and the same error.
  auto candidates = items ? ext::candidates_from(*items) : std::nullopt;
  if (!candidates) co_return Outcome{true, "来源实例信息无效"};
  // With 1.20.1 and 1.21 at the source, version "1.21" leaves one candidate; without a version
  // both stay and the import is refused as ambiguous.
  if (action.version)
    std::erase_if(*candidates,
                  [&](const ext::Candidate& c) { return c.version != *action.version; });
  if (candidates->empty())
    co_return Outcome{true, "没有找到对应的完整实例，请先扫描来源并核对版本。"};
  if (candidates->size() > 1)
    co_return Outcome{true, "来源含多个实例，请先扫描并明确 version；不会自行猜测。"};
  ext::Candidate candidate = candidates->front();
  if (!candidate.ready)
    co_return Outcome{true, candidate.reason.value_or("来源核心文件不完整，请先在原启动器补全。")};
  // The new name is checked with the rule for instance names before it replaces the one found by
  // the scan, and only in the local copy of the candidate.
  if (action.name) {
    auto named = state::validate_name(*action.name);
    if (!named) co_return Outcome{true, named.error()};
    candidate.name = *action.name;
  }
  // Taken after the scan, so the lock is not held while the source is searched, and kept until the
  // copying has ended.
  auto lock = co_await run.state.operation_lock().lock();
  // The optional around the result separates two kinds of failure: empty means that the work was
  // interrupted, while a filled one carries the copy's own success or error.
  auto copy = [&run, candidate]() -> std::optional<Result<ext::Copied>> {
    jobs::Reporter report(run.app, run.job_id);
    return ext::copy_candidates(report, run.state, {candidate}, "copy", run.cancel);
  };
  std::optional<Result<ext::Copied>> copied;
  // An exception from the copy is turned into the empty case, so it gets the message about an
  // interrupted import and not perform's general one.
  try {
    copied = co_await base::blocking(std::move(copy));
  } catch (...) {
    copied.reset();
  }
  if (!copied) co_return Outcome{true, "来源导入中断，原文件保留。"};
  if (!*copied) co_return Outcome{true, copied->error()};
  co_return Outcome{false, (*copied)->sentence};
}

// Runs the first table entry whose kind equals the action's exactly. Expected failures come back
// as a failed Outcome from the handler itself; a std::exception that escapes one is reported with
// the same text as an unknown kind.
asio::awaitable<Outcome> perform(PlanRun& run, const Action& action) {
  for (const Entry& entry : kHandlers)
    if (entry.kind == action.kind) {
      try {
        // The await has to stay inside the try: an asio awaitable starts its body only when
        // awaited, so merely calling the handler would not yet throw its errors.
        co_return co_await entry.handler(run, action);
      } catch (const std::exception& error) {
        co_return Outcome{true, std::string(kUnsupportedAction)};
      }
    }
  co_return Outcome{true, std::string(kUnsupportedAction)};
}

}  // namespace assistant::plans
