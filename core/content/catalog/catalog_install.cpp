/*
 * Installs a catalogue project together with the projects it requires, as a background job. The
 * command checks what it can at once, starts the job and returns its id; later results travel
 * through the job's report. The job takes the state's operation lock, identifies the installed
 * files by SHA-1, resolves a list of versions, downloads them into a folder of its own and imports
 * them in one go. Nothing is put into the instance until resolution and all downloads have
 * succeeded. `identify_kind` also stands alone and refreshes the cache of records that the install
 * writes to at its end.
 */
#include "core/content/catalog/catalog_install.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <set>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/file_hash.h"
#include "core/base/owned_tasks.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/uuid.h"
#include "core/content/catalog/by_name_install.h"
#include "core/content/catalog/catalog_client.h"
#include "core/content/catalog/environment.h"
#include "core/content/folders/instance_content.h"
#include "core/game/install/install_pipeline.h"
#include "core/jobs/job.h"
#include "core/net/connectivity.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace content::catalog {
namespace {

constexpr std::size_t kMaxProjectText = 100;
constexpr std::size_t kHashesPerRequest = 100;

// An empty version leaves the choice to the resolver; a set one comes from a dependency that names
// an exact version.
struct Item {
  std::string project;
  std::optional<std::string> version;
};

std::optional<std::string> text_of(const json::value& value, std::string_view key) {
  auto text = json::text_member(value, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool plain_project_text(std::string_view text) {
  if (text.size() > kMaxProjectText) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// One common entry is enough: a version for fabric and quilt fits an instance that wants fabric. A
// missing list fits nothing.
bool array_holds(const json::value& version, std::string_view key,
                 const std::vector<std::string>& wanted) {
  const json::array* list = json::array_member(version, key);
  if (!list) return false;
  for (const json::value& item : *list)
    if (item.is_string())
      for (const std::string& one : wanted)
        if (item.get_string() == one) return true;
  return false;
}

// Shared by the phases of one install. `state` is a reference, so the AppState must outlive the
// job.
struct Job {
  std::shared_ptr<state::App> app;
  state::AppState& state;
  std::string id;
  std::string instance_id;
  std::string project;
  std::string kind;
  base::CancelFlag cancel;
  jobs::Job life;  // the final report and the cancel entry

  bool cancelled() const { return cancel && cancel->load(); }
};

// Phase 1: the versions to install, in the order they were resolved (the
// requested project first, then its requirements depth-first).
asio::awaitable<Result<std::vector<json::value>>> resolve_all(Job& job, const Environment& env,
                                                              std::vector<LocalMod>& installed) {
  const std::string type = content_type(job.kind).value_or("");
  std::string project_path = "/project/" + encode(job.project);
  KS_CO_TRY_ASSIGN(json::value project, co_await api(job.state, std::move(project_path)));
  auto project_type = json::text_member(project, "project_type");
  if (!project_type || *project_type != type) co_return fail(std::string(kWrongProjectType));
  // The catalogue's own id, so a project asked for by slug meets its
  // installed records and its dependents' references under one name.
  const std::string first = text_of(project, "id").value_or(job.project);

  // A stack, so the requirement listed last is resolved first. `seen` holds the projects taken up,
  // `resolved` their versions, and the requested project comes first in it.
  std::vector<Item> stack = {{first, std::nullopt}};
  std::set<std::string> seen;
  std::vector<json::value> resolved;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (job.cancelled()) co_return fail(std::string(kCancelledResolving));

    auto present = std::find_if(installed.begin(), installed.end(), [&](const LocalMod& mod) {
      return mod.project_id && *mod.project_id == item.project;
    });
    // An installed project meets the requirement as it is: it is not updated, its own dependencies
    // are not followed and it does not count towards the limit. It must be enabled, and if an
    // exact version was asked for, it must be that one.
    if (present != installed.end()) {
      if (!present->enabled) co_return fail(base::fill(kDisabledRequirement, {present->file}));
      if (item.version && present->version_id != item.version)
        co_return fail(base::fill(kInstalledOtherVersion, {present->file}));
      continue;
    }
    // Being seen before ends cycles such as A needs B needs A. A repeat is fine unless it names a
    // version other than the one resolved: B at v1 and later B at v2 is a conflict, B with no
    // version is not.
    if (!seen.insert(item.project).second) {
      if (item.version)
        for (const json::value& version : resolved)
          if (text_of(version, "project_id") == item.project &&
              text_of(version, "id") != item.version)
            co_return fail(std::string(kConflictingVersions));
      continue;
    }
    // Tested after the insert, so exactly kMaxProjects are allowed and the next one fails.
    if (seen.size() > kMaxProjects) co_return fail(std::string(kTooManyProjects));

    json::value version;
    if (item.version) {
      std::string path = "/version/" + encode(*item.version);
      KS_CO_TRY_ASSIGN(version, co_await api(job.state, std::move(path)));
      // A version named by its id has not gone through the resolver's filters, so game version and
      // loader are compared here.
      if (!array_holds(version, "game_versions", {env.game_version}) ||
          !array_holds(version, "loaders", env.loaders))
        co_return fail(std::string(kDependencyDoesNotFit));
    } else {
      KS_CO_TRY_ASSIGN(version,
                       co_await content::catalog::modrinth::resolve_version(
                           job.state, item.project, env.game_version, env.loaders, job.kind));
    }
    // Dependencies are followed for mods; resource packs and shaders install alone.
    if (job.kind == "mods")
      if (const json::array* dependencies = json::array_member(version, "dependencies"))
        for (const json::value& dependency : *dependencies) {
          if (json::text_member(dependency, "dependency_type") != "required") continue;
          auto project_id = text_of(dependency, "project_id");
          auto version_id = text_of(dependency, "version_id");
          if (project_id) {
            stack.push_back({*project_id, version_id});
          } else if (version_id) {
            // The entry names a version without its project. The project is looked up because
            // `seen` and the installed records go by project id.
            std::string path = "/version/" + encode(*version_id);
            KS_CO_TRY_ASSIGN(json::value named, co_await api(job.state, std::move(path)));
            auto owner = text_of(named, "project_id");
            if (!owner) co_return fail(std::string(kDependencyWithoutProject));
            stack.push_back({*owner, version_id});
          } else {
            co_return fail(std::string(kDependencyIncomplete));
          }
        }
    resolved.push_back(std::move(version));
  }

  // A second pass, because a version may exclude a project that was resolved after it; the full
  // list has to exist first. An exclusion without a version id covers each version of that
  // project, and disabled installed mods do not count.
  for (const json::value& version : resolved) {
    const json::array* dependencies = json::array_member(version, "dependencies");
    if (!dependencies) continue;
    for (const json::value& dependency : *dependencies) {
      if (json::text_member(dependency, "dependency_type") != "incompatible") continue;
      auto project_id = text_of(dependency, "project_id");
      if (!project_id) continue;
      auto version_id = text_of(dependency, "version_id");
      for (const LocalMod& mod : installed)
        if (mod.enabled && mod.project_id == project_id &&
            (!version_id || mod.version_id == version_id))
          co_return fail(std::string(kIncompatible));
      for (const json::value& other : resolved)
        if (text_of(other, "project_id") == project_id &&
            (!version_id || text_of(other, "id") == version_id))
          co_return fail(std::string(kIncompatible));
    }
  }
  co_return resolved;
}

// Phase 2: downloads, import and the cache record; the success message.
asio::awaitable<Result<std::string>> install_all(Job& job,
                                                 const std::vector<json::value>& resolved) {
  job.life.begin(kStepInstall);
  // The job id keeps the files of different jobs apart. The folder is removed at the end of a
  // completed install.
  const fs::path job_folder = job.state.data_dir() / "downloads" / "modrinth" / job.id;
  std::error_code error;
  fs::create_directories(job_folder, error);
  if (error) co_return fail(base::fs_error_text(error));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(job.state.http_client()));

  // Names are kept in lower case, since Foo.jar and foo.jar are one file on a case-insensitive
  // file system.
  std::set<std::string> planned;
  std::vector<std::string> downloaded;
  const std::string folder(kind_folder(job.kind));
  // Backwards, so the requested project, first in `resolved`, is downloaded last.
  for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) {
    KS_CO_TRY_ASSIGN(json::value file, content::catalog::modrinth::primary_file(*it));
    auto filename = text_of(file, "filename");
    if (!filename) co_return fail(std::string(kNoFileName));
    KS_CO_TRY_ASSIGN(std::string name, content::catalog::modrinth::safe_filename(*filename));
    const std::string lowered = base::lower(name);
    if (!lowered.ends_with(job.kind == "mods" ? ".jar" : ".zip"))
      co_return fail(std::string(kWrongFileType));
    if (!planned.insert(lowered).second) co_return fail(std::string(kDuplicateFileName));
    KS_CO_TRY_ASSIGN(state::Instance instance, job.state.instance(job.instance_id));
    KS_CO_TRY_ASSIGN(fs::path placed, base::safe_relative(instance.game_dir, folder + "/" + name));
    // Links are not followed, so a dangling link of that name counts as an existing file too.
    if (fs::exists(fs::symlink_status(placed, error)))
      co_return fail(base::fill(kFileExists, {name}));
    const json::value* hashes = json::member(file, "hashes");
    auto sha1 = hashes ? text_of(*hashes, "sha1") : std::nullopt;
    if (!sha1 || !content::catalog::modrinth::valid_sha1(*sha1))
      co_return fail(std::string(content::catalog::modrinth::kNoValidSha1));
    auto url = text_of(file, "url");
    if (!url) co_return fail(std::string(kNoUrl));
    KS_CO_TRY_ASSIGN(fs::path target, base::safe_relative(job_folder, name));
    KS_CO_TRY(co_await net::download(client, *url, target, base::lower(*sha1), job.cancel));
    downloaded.push_back(target.string());
  }
  // The last look this code takes at the cancel flag; the import that follows is not given it.
  if (job.cancelled()) co_return fail(std::string(kCancelledDownloaded));

  auto work = [&job, &downloaded] {
    return content::folders::import(job.state, job.instance_id, job.kind, downloaded);
  };
  KS_CO_TRY_ASSIGN(std::uint64_t imported, co_await base::blocking(std::move(work)));
  const std::string count = std::to_string(imported);
  std::string message =
      job.kind == "mods" ? base::fill(kInstalledMods, {count})
                         : base::fill(kInstalledPacks, {count, std::string(kind_word(job.kind))});

  // The files are in the instance now: a record that cannot be written no
  // longer makes the install a failure, it is said beside the success.
  auto record = [&]() -> Result<void> {
    // Listed again after the import, so the new files are in it. They are matched to their
    // versions by file name and take over the ids and SHA-1 the catalogue gave, with no further
    // request.
    KS_TRY_ASSIGN(std::vector<LocalMod> listed,
                  inventory_kind(job.state, job.instance_id, job.kind));
    for (const json::value& version : resolved) {
      KS_TRY_ASSIGN(json::value file, content::catalog::modrinth::primary_file(version));
      auto filename = text_of(file, "filename");
      for (LocalMod& mod : listed) {
        if (!filename || mod.file != *filename) continue;
        mod.project_id = text_of(version, "project_id");
        mod.version_id = text_of(version, "id");
        const json::value* hashes = json::member(file, "hashes");
        mod.sha1 = hashes ? text_of(*hashes, "sha1").value_or("") : "";
        break;
      }
    }
    return save_cache(job.state.data_dir(), cache_key(job.instance_id, job.kind), listed);
  };
  auto recording = [&record] { return record(); };
  Result<void> recorded = co_await base::blocking(std::move(recording));
  if (!recorded) message += base::fill(kRecordNotUpdated, {recorded.error()});
  // A failed removal is ignored: `error` is not read again, and the install stands.
  fs::remove_all(job_folder, error);
  co_return message;
}

asio::awaitable<Result<std::string>> run_job(Job& job) {
  job.life.begin(kStepResolve);
  // Read again under the operation lock, since the instance may have changed while the job waited
  // for its turn.
  KS_CO_TRY_ASSIGN(Environment env, content_environment(job.state, job.instance_id, job.kind));
  KS_CO_TRY_ASSIGN(std::vector<LocalMod> installed,
                   co_await identify_kind(job.state, job.instance_id, job.kind));
  KS_CO_TRY_ASSIGN(std::vector<json::value> resolved, co_await resolve_all(job, env, installed));
  // The list is empty when the requested project is installed and enabled already, as nothing is
  // then followed from it.
  if (resolved.empty()) co_return std::string(kAlreadyInstalled);
  co_return co_await install_all(job, resolved);
}

// Takes the shared pointer by value, so the Job lives in this frame until the report is sent. The
// lock is held throughout, which keeps two of these jobs on one state from overlapping.
asio::awaitable<void> install_job(std::shared_ptr<Job> job) {
  base::AsyncMutex::Guard held = co_await job->state.operation_lock().lock();
  try {
    auto outcome = co_await run_job(*job);
    job->life.finish(outcome);
  } catch (...) {
    // The command may have returned by now, so an exception would reach no caller; it becomes the
    // job's closing report.
    job->life.finish_interrupted();
  }
}

}  // namespace

asio::awaitable<Result<std::vector<LocalMod>>> identify_kind(state::AppState& state,
                                                             std::string instance_id,
                                                             std::string kind) {
  auto listing = [&state, instance_id, kind]() -> Result<std::vector<LocalMod>> {
    KS_TRY_ASSIGN(std::vector<LocalMod> listed, inventory_kind(state, instance_id, kind));
    KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
    const std::string folder(kind_folder(kind));
    for (LocalMod& mod : listed) {
      // Hashing reads the whole file, so a record that carries a SHA-1 keeps it.
      if (!mod.sha1.empty()) continue;
      KS_TRY_ASSIGN(fs::path path, base::safe_relative(instance.game_dir, folder + "/" + mod.file));
      KS_TRY_ASSIGN(mod.sha1, base::file_hash(path));
    }
    return listed;
  };
  KS_CO_TRY_ASSIGN(std::vector<LocalMod> listed, co_await base::blocking(std::move(listing)));
  // 250 files make three requests of 100, 100 and 50; an empty list makes none and still saves the
  // cache.
  for (std::size_t start = 0; start < listed.size(); start += kHashesPerRequest) {
    json::array chunk;
    for (std::size_t i = start; i < std::min(listed.size(), start + kHashesPerRequest); ++i)
      chunk.emplace_back(listed[i].sha1);
    json::value body = json::object{{"hashes", std::move(chunk)}, {"algorithm", "sha1"}};
    KS_CO_TRY_ASSIGN(json::value answer, co_await api(state, "/version_files", std::move(body)));
    const json::object* known = answer.if_object();
    if (!known) continue;
    // Goes over the whole list, not just this chunk, so files with equal content all get their
    // ids. A file the catalogue does not know keeps the ids it had.
    for (LocalMod& mod : listed)
      if (const json::value* entry = known->if_contains(mod.sha1)) {
        mod.project_id = text_of(*entry, "project_id");
        mod.version_id = text_of(*entry, "id");
      }
  }
  // Here a cache that cannot be written is a failure, unlike the record after an install.
  KS_CO_TRY(save_cache(state.data_dir(), cache_key(instance_id, kind), listed));
  co_return listed;
}

asio::awaitable<Result<std::string>> mod_catalog_install(state::AppState& state,
                                                         std::shared_ptr<state::App> app,
                                                         std::string id, std::string project,
                                                         std::optional<std::string> kind_argument) {
  const std::string kind = kind_argument.value_or("mods");
  KS_CO_TRY(content_type(kind));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  KS_CO_TRY_ASSIGN(Environment env, content_environment(state, id, kind));
  if (env.loaders.empty())
    co_return fail(std::string(kind == "shaders" ? kNoShaderLoader : kNoModLoader));
  {
    // The block releases the lock on the running games before the coroutine goes on. A null handle
    // means that the state could not be read, which refuses the install.
    auto running = state.running_games.lock();
    if (!running) co_return fail(std::string(state::kRunningStateUnreadable));
    if ((*running)->contains(id)) co_return fail(std::string(kRunning));
  }
  // An empty text names no project.
  if (project.empty() || !plain_project_text(project)) co_return fail(std::string(kBadProject));

  KS_CO_TRY_ASSIGN(jobs::Job life, jobs::Job::start(app, state, base::new_uuid_v4(),
                                                    {kReportFailed, kReportFailed}));
  life.register_steps({std::string(kStepResolve), std::string(kStepInstall)});
  // Id and cancel flag are taken out before `life` is moved into the Job.
  std::string job_id = life.id();
  base::CancelFlag cancel = life.cancel_flag();
  auto job =
      std::make_shared<Job>(Job{std::move(app), state, job_id, std::move(id), std::move(project),
                                kind, std::move(cancel), std::move(life)});
  auto executor = co_await asio::this_coro::executor;
  auto task = install_job(std::move(job));
  base::spawn_owned(executor, std::move(task));
  co_return job_id;
}

}  // namespace content::catalog
