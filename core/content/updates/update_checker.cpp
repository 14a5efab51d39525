/*
 * Looks up newer versions for the mods of modded instances and stores the answers on disk. The
 * spawned pass waits, then takes one instance at a time: it polls the install lock, tests the
 * connection and runs the check. A check lists the mods, reuses cached data for unchanged files,
 * hashes the rest and queries the catalogue in batches, folding each answer into the mods. The
 * cache is written only after all requests have succeeded, and the event follows the write, so a
 * listener can read the new rows at once.
 */
#include "core/content/updates/update_checker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>

#include "core/base/async_mutex.h"
#include "core/base/file_hash.h"
#include "core/base/owned_tasks.h"
#include "core/base/pacing.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/base/wall_clock.h"
#include "core/content/catalog/by_name_install.h"
#include "core/content/catalog/catalog_client.h"
#include "core/game/install/loader_installers.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"
#include "core/state/app.h"
#include "core/state/app_state.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace content::updates {
namespace {

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, base::paced(length));
  boost::system::error_code ignored;
  // With the error redirected, a timer wait that fails ends the pause instead of throwing into the
  // caller.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

bool hexadecimal_sha1(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char other than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A missing list counts as no match, and items that are not strings are skipped.
bool holds_text(const json::value& version, std::string_view key, std::string_view wanted) {
  const json::array* list = json::array_member(version, key);
  if (!list) return false;
  for (const json::value& item : *list)
    if (item.is_string() && item.get_string() == wanted) return true;
  return false;
}

// Returns nothing unless the answer passes every test, so assigning the result also clears an
// outdated update. The project test relies on merge() having set mod.project_id first.
std::optional<Update> update_from(const LocalMod& mod, const json::value& latest,
                                  const content::catalog::Environment& environment) {
  auto id = json::text_member(latest, "id");
  auto project = json::text_member(latest, "project_id");
  if (!id || id->empty() || !project || project->empty()) return std::nullopt;
  if (!mod.project_id || *mod.project_id != *project) return std::nullopt;
  auto file = content::catalog::modrinth::primary_file(latest);
  if (!file) return std::nullopt;
  const json::value* hashes = json::member(*file, "hashes");
  auto hash = hashes ? json::text_member(*hashes, "sha1") : std::nullopt;
  if (!hash || !hexadecimal_sha1(*hash)) return std::nullopt;
  // If the offered file is the one already installed, there is no update. Hex case is ignored, so
  // 40 times 'b' equals 40 times 'B'.
  if (mod.sha1.size() == 40 && same_ignoring_case(mod.sha1, *hash)) return std::nullopt;
  if (!candidate(latest, environment.game_version, environment.loaders)) return std::nullopt;
  auto number = json::text_member(latest, "version_number");
  // A version number of 200 times 'n' is cut to 120; a missing one gets the placeholder name.
  return Update{
      std::string(*id), std::string(*project),
      number ? std::string(base::utf8::take(*number, 120)) : std::string(kUnnamedVersion)};
}

// Copies the ids out so that the database lock is released before the slow hashing and network
// work starts.
std::vector<std::string> modded_instances(state::AppState& state) {
  std::vector<std::string> ids;
  auto db = state.database.lock();
  if (!db) return ids;
  for (const auto& instance : (*db)->instances) {
    if (game::install::is_vanilla(instance.loader)) continue;
    ids.push_back(instance.id);
    // Vanilla instances were skipped above and do not use up the limit.
    if (ids.size() == kMaxInstances) break;
  }
  return ids;
}

// Waits while a content install holds the file-task lock, without taking it
// for longer than the test.
asio::awaitable<void> until_files_free(state::AppState& state) {
  for (;;) {
    // The guard gives the lock back on return, so the caller does not hold it and an install may
    // start during the check.
    base::AsyncMutex::Guard probe = state.operation_lock().try_lock();
    if (probe.owns_lock()) co_return;
    co_await pause(kLockPoll);
  }
}

// Turns an exception from the work into an empty optional. When the work itself returns a Result
// there are two layers: the outer one tells whether it threw, the inner one whether it reported a
// failure, so callers test the outer one first.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> on_pool(F work) {
  try {
    co_return co_await base::blocking(std::move(work));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

// The exact game version must be listed, together with at least one of the loaders. With no
// loaders the answer is always false.
bool candidate(const json::value& version, std::string_view game_version,
               const std::vector<std::string>& loaders) {
  if (!holds_text(version, "game_versions", game_version)) return false;
  for (const std::string& loader : loaders)
    if (holds_text(version, "loaders", loader)) return true;
  return false;
}

// Both answers are objects keyed by SHA-1. A hash missing from the first keeps the mod's ids,
// while a version found without one of the fields clears that field.
void merge(LocalMod& mod, const json::value& found, const json::value& latest,
           const std::set<std::string>& batch, const content::catalog::Environment& environment) {
  if (const json::value* version = found.is_object() ? json::member(found, mod.sha1) : nullptr) {
    auto project = json::text_member(*version, "project_id");
    auto id = json::text_member(*version, "id");
    mod.project_id = project ? std::optional<std::string>(*project) : std::nullopt;
    mod.version_id = id ? std::optional<std::string>(*id) : std::nullopt;
  }
  // This must come before the next lookup: a hash that was asked about but not answered has no
  // update, so the old one goes. Mods of other batches keep theirs until their own turn.
  if (batch.contains(mod.sha1)) mod.update.reset();
  if (const json::value* newest = latest.is_object() ? json::member(latest, mod.sha1) : nullptr)
    mod.update = update_from(mod, *newest, environment);
}

// Any failure returns before the write, which leaves the previous cache file as it was. Holding
// the shared pointer by value keeps the app alive across the suspensions.
asio::awaitable<Result<void>> check(std::shared_ptr<state::App> app, std::string instance_id) {
  state::AppState& state = *app->state();
  KS_CO_TRY_ASSIGN(content::catalog::Environment environment,
                   content::catalog::environment(state, instance_id));
  // Without a loader there is nothing to match, so this succeeds with no cache file and no event.
  if (environment.loaders.empty()) co_return Result<void>{};
  auto list = [&state, instance_id] { return content::catalog::inventory(state, instance_id); };
  auto listed = co_await on_pool(std::move(list));
  if (!listed) co_return fail(std::string("inventory job failed"));
  KS_CO_TRY_ASSIGN(std::vector<LocalMod> mods, std::move(*listed));
  const Cache cache = read(state.data_dir(), instance_id);
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  const fs::path game_dir = instance.game_dir;

  for (LocalMod& mod : mods) {
    // Name and stamp must both match. A changed file finds no row and so cannot inherit the old
    // hash.
    if (const LocalMod* row = row_of(cache, mod.file, mod.stamp)) {
      mod.sha1 = row->sha1;
      mod.project_id = row->project_id;
      mod.version_id = row->version_id;
      mod.update = row->update;
      mod.icon_url = row->icon_url;
    }
    if (!mod.sha1.empty()) continue;
    // A refused path or a failed hash ends the whole check, not just this mod.
    KS_CO_TRY_ASSIGN(fs::path file, base::safe_relative(game_dir, "mods/" + mod.file));
    auto hash = [file] { return base::file_hash(file); };
    auto hashed = co_await on_pool(std::move(hash));
    if (!hashed) co_return fail(std::string("hash job failed"));
    KS_CO_TRY_ASSIGN(mod.sha1, std::move(*hashed));
    co_await pause(kAfterHash);
  }

  json::array loaders, game_versions{json::string(environment.game_version)};
  for (const auto& loader : environment.loaders) loaders.push_back(json::string(loader));
  // 250 mods give batches starting at 0, 100 and 200, the last with 50 hashes. No mods means no
  // requests.
  for (std::size_t start = 0; start < mods.size(); start += kBatch) {
    json::array hashes;
    std::set<std::string> batch;
    for (std::size_t i = start; i < std::min(mods.size(), start + kBatch); ++i) {
      hashes.push_back(json::string(mods[i].sha1));
      batch.insert(mods[i].sha1);
    }
    json::value identify = json::object{{"hashes", hashes}, {"algorithm", "sha1"}};
    json::value newest = json::object{{"hashes", hashes},
                                      {"algorithm", "sha1"},
                                      {"loaders", loaders},
                                      {"game_versions", game_versions}};
    KS_CO_TRY_ASSIGN(
        json::value found,
        co_await content::catalog::api(state, std::string("/version_files"), std::move(identify)));
    KS_CO_TRY_ASSIGN(json::value latest,
                     co_await content::catalog::api(state, std::string("/version_files/update"),
                                                    std::move(newest)));
    // Goes over all mods, not just this slice, because two copies of one JAR share a hash and both
    // need the answer.
    for (LocalMod& mod : mods) merge(mod, found, latest, batch, environment);
    co_await pause(kBetweenBatches);
  }

  // The set asks for a project once even if several mods belong to it.
  std::set<std::string> projects;
  for (const LocalMod& mod : mods)
    if (mod.project_id) projects.insert(*mod.project_id);
  const std::vector<std::string> project_list(projects.begin(), projects.end());
  for (std::size_t start = 0; start < project_list.size(); start += kBatch) {
    json::array ids;
    for (std::size_t i = start; i < std::min(project_list.size(), start + kBatch); ++i)
      ids.push_back(json::string(project_list[i]));
    // The ids travel as JSON text in the query: ["P1"] becomes %5B%22P1%22%5D.
    std::string target = "/projects?ids=" + content::catalog::encode(json::compact(ids));
    KS_CO_TRY_ASSIGN(json::value answer, co_await content::catalog::api(state, std::move(target)));
    // An answer of another shape is passed over and the icons carried from the cache stay; a
    // failed request has already ended the check.
    if (!answer.is_array()) continue;
    for (const json::value& project : answer.get_array()) {
      auto id = project.is_object() ? json::text_member(project, "id") : std::nullopt;
      if (!id) continue;
      auto icon = json::text_member(project, "icon_url");
      // A project listed without an icon clears the old one; a project absent from the answer
      // leaves it alone.
      for (LocalMod& mod : mods)
        if (mod.project_id == *id)
          mod.icon_url = icon ? std::optional<std::string>(*icon) : std::nullopt;
    }
  }

  // The mods are moved out here and must not be used below.
  Cache written{base::seconds(), std::move(mods)};
  // The job owns copies of what it needs, since it runs apart from this coroutine.
  auto store = [data_dir = state.data_dir(), instance_id, written = std::move(written)] {
    return write(data_dir, instance_id, written);
  };
  auto stored = co_await on_pool(std::move(store));
  if (!stored) co_return fail(std::string("cache write failed"));
  KS_CO_TRY(std::move(*stored));
  const json::value payload = json::object{{"id", instance_id}};
  app->emit(state::AppEvent::instance_mods_updated, payload);
  co_return Result<void>{};
}

asio::awaitable<void> pass(std::shared_ptr<state::App> app) {
  co_await pause(kStartDelay);
  state::AppState* state = app->state();
  if (!state) co_return;
  // The list is taken once, so instances added later are not in this pass. A check's failure is
  // dropped and the next instance still gets its turn.
  for (const std::string& id : modded_instances(*state)) {
    co_await until_files_free(*state);
    auto client = net::state_client(state->http_client());
    // Being offline ends the whole pass, not just this instance. The client is fetched anew each
    // time round.
    if (!client || !co_await net::is_online(*client)) co_return;
    (void)co_await check(app, id);
    co_await pause(kBetweenInstances);
  }
}

void start(std::shared_ptr<state::App> app, asio::any_io_executor executor) {
  base::spawn_owned(executor, pass(std::move(app)));
}

}  // namespace content::updates
